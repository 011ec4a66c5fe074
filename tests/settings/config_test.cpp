#include "settings/config.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "gonf/env_fixture.hpp"

namespace {

const char* const optionEnv[] = {"WEXA_TARGETS", "WEXA_MIRROR_TARGETS",
                                 "LISTEN_TCP",   "LISTEN_UDP",
                                 "API_IP",       "API_PORT",
                                 "FAKE_IP",      "VERBOSE",
                                 "DEBUG",        "TZ",
                                 "PACKIND",      "TCP_READ_TIMEOUT"};

// The regular expression of one fatal log line: date and time prefix, then the text as is.
std::string fatalLine(const std::string& text) {
    std::string re = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    for (const char ch : text) {
        if (std::string_view{"\\^$.|?*+()[]{}"}.find(ch) != std::string_view::npos) {
            re += '\\';
        }
        re += ch;
    }
    return re + "\n$";
}

// A fresh record per test, with none of the twelve variables and no command line.
class InitTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : optionEnv) {
            env.Unset(name);
        }
    }
    void TearDown() override { wexa::SetLogWriter(nullptr); }

    // Init's error text, "" on success.
    std::string init() {
        auto err = cfg.Init();
        return err ? err->Text() : "";
    }
    void captureLog() {
        wexa::SetLogWriter([this](std::string_view line) { logged += line; });
    }

    gonftest::envGuard env;
    gonftest::commandLineGuard cli;
    wexa::ConfigT cfg;
    std::string logged;
};

TEST_F(InitTest, DefaultsAndDerivedValuesWithOneMainTarget) {
    env.Set("WEXA_TARGETS", "udp://10.0.0.2:5001");
    ASSERT_EQ(init(), "");
    EXPECT_EQ(cfg.Targets, (std::vector<std::string>{"udp://10.0.0.2:5001"}));
    EXPECT_TRUE(cfg.MirrorTargets.empty());
    EXPECT_EQ(cfg.ListenTcpPorts, (std::vector<std::int64_t>{8651}));
    EXPECT_EQ(cfg.ListenUdpPorts, (std::vector<std::int64_t>{8641}));
    EXPECT_FALSE(cfg.Verbose);
    EXPECT_FALSE(cfg.IsVerbose());
    EXPECT_TRUE(cfg.Debug.empty());
    EXPECT_EQ(cfg.ApiIP, "");
    EXPECT_EQ(cfg.ApiPort, 8080);
    EXPECT_EQ(cfg.ApiAddr, ":8080");
    EXPECT_EQ(cfg.FakeIP, "");
    EXPECT_FALSE(cfg.UseFakeIP);
    EXPECT_EQ(cfg.TimezoneStr, "Asia/Irkutsk");
    ASSERT_NE(cfg.Timezone, nullptr);
    EXPECT_EQ(cfg.Timezone->name(), "Asia/Irkutsk");
    EXPECT_FALSE(cfg.PacketsIndicator);
    EXPECT_EQ(cfg.TcpReadTimeout, 60);
    EXPECT_TRUE(cfg.modLogs.empty());
    EXPECT_TRUE(cfg.Initialized);

    // Without mirror targets the second group exists but is empty and unused.
    EXPECT_FALSE(cfg.mirroring);
    EXPECT_EQ(cfg.GetTargetCount(), 1);
    ASSERT_EQ(cfg.targetGroups.size(), 2U);
    EXPECT_EQ(cfg.targetGroups[0]->udpTargets, (std::vector<std::string>{"10.0.0.2:5001"}));
    EXPECT_EQ(cfg.targetGroups[0]->weightPerc, 100);
    EXPECT_TRUE(cfg.targetGroups[1]->udpTargets.empty());
    EXPECT_TRUE(cfg.targetGroups[1]->tcpTargets.empty());
}

TEST_F(InitTest, EveryOptionFromItsFlag) {
    cli.Args({"-targets",
              "tcp://10.0.0.1:7000,udp://10.0.0.2:7001",
              "--mirror-targets",
              "udp://10.0.0.3:7002",
              "-tcp=1,2",
              "-udp=3",
              "-listen-ip",
              "127.0.0.1",
              "-listen",
              "9090",
              "-fake-rcvdFrom",
              "10.1.2.3",
              "-v",
              "yes",
              "-d",
              "udp",
              "-tz",
              "UTC",
              "-packind",
              "on",
              "-tcp-read-timeout",
              "5"});
    ASSERT_EQ(init(), "");
    EXPECT_EQ(cfg.GetTargetCount(), 2);
    EXPECT_TRUE(cfg.mirroring);
    EXPECT_EQ(cfg.targetGroups[0]->tcpTargets, (std::vector<std::string>{"10.0.0.1:7000"}));
    EXPECT_EQ(cfg.targetGroups[1]->udpTargets, (std::vector<std::string>{"10.0.0.3:7002"}));
    EXPECT_EQ(cfg.ListenTcpPorts, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(cfg.ListenUdpPorts, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(cfg.ApiAddr, "127.0.0.1:9090");
    EXPECT_EQ(cfg.FakeIP, "10.1.2.3:1234");
    EXPECT_TRUE(cfg.UseFakeIP);
    EXPECT_TRUE(cfg.Verbose);
    EXPECT_TRUE(cfg.IsVerbose());
    EXPECT_TRUE(cfg.shouldLog(wexa::debUdp));
    EXPECT_EQ(cfg.TimezoneStr, "UTC");
    EXPECT_EQ(cfg.Timezone, date::locate_zone("UTC"));
    EXPECT_TRUE(cfg.PacketsIndicator);
    EXPECT_EQ(cfg.GetTcpReadTimeout(), 5);
}

TEST_F(InitTest, OptionErrorsAreWrappedAndTheFirstFieldInRecordOrderWins) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        const char* err;
    };
    const Case cases[] = {
        {{}, "error parsing config: error for targets: missing mandatory config option"},
        {{{"VERBOSE", "bad"}},
         "error parsing config: error for targets: missing mandatory config option"},
        {{{"WEXA_TARGETS", "udp://a:1"}, {"VERBOSE", "true"}},
         R"(error parsing config: error for verbose: bool env var should be "1" or "0")"},
        {{{"WEXA_TARGETS", "udp://a:1"}, {"API_PORT", "80x"}, {"TCP_READ_TIMEOUT", "x"}},
         R"(error parsing config: error for api_port: parsing "80x": invalid syntax)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        gonftest::envGuard vars;
        for (const auto& [name, value] : c.vars) {
            vars.Set(name, value);
        }
        wexa::ConfigT fresh;
        const auto err = fresh.Init();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Text(), c.err);
        EXPECT_FALSE(fresh.Initialized);
    }
}

TEST_F(InitTest, TargetsThatDoNotParseEndTheProcess) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        const char* line;
    };
    const Case cases[] = {
        {{{"WEXA_TARGETS", ""}},
         "cannot parse main targets: cannot parse target '': unknown scheme ''"},
        {{{"WEXA_TARGETS", "udp://a:1,"}},
         "cannot parse main targets: cannot parse target '': unknown scheme ''"},
        {{{"WEXA_TARGETS", "tcp://host:abc"}},
         "cannot parse main targets: cannot parse target 'tcp://host:abc'"},
        {{{"WEXA_TARGETS", "udp://a:1"}, {"WEXA_MIRROR_TARGETS", ""}},
         "cannot parse mirror targets: cannot parse target '': unknown scheme ''"},
        {{{"WEXA_TARGETS", "udp://a:1"}, {"WEXA_MIRROR_TARGETS", "localhost:9000"}},
         "cannot parse mirror targets: cannot parse target 'localhost:9000': unknown scheme "
         "'localhost'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        gonftest::envGuard vars;
        for (const auto& [name, value] : c.vars) {
            vars.Set(name, value);
        }
        EXPECT_EXIT(
            {
                wexa::ConfigT fresh;
                fresh.Init();
            },
            testing::ExitedWithCode(1), fatalLine(c.line));
    }
}

TEST_F(InitTest, TimeZoneLookup) {
    struct Case {
        const char* tz;  // nullptr: unset
        const char* wantStr;
        const char* wantZone;
        bool logged;
    };
    const Case cases[] = {
        {nullptr, "Asia/Irkutsk", "Asia/Irkutsk", false},
        {"", "Asia/Irkutsk", "Asia/Irkutsk", false},
        {"Europe/Berlin", "Europe/Berlin", "Europe/Berlin", false},
        {"Mars/Olympus", "UTC", "UTC", true},
        {"../../etc/passwd", "UTC", "UTC", true},
        // Names the system's database holds although the library's own index skips them.
        {"Factory", "Factory", "Factory", false},
        {"posix/Asia/Irkutsk", "posix/Asia/Irkutsk", "posix/Asia/Irkutsk", false},
        {"posixrules", "posixrules", "posixrules", false},
        // Files in the database's folder that are no zone, and paths out of it.
        {"zone.tab", "UTC", "UTC", true},
        {"/usr/share/zoneinfo/UTC", "UTC", "UTC", true},
        {"posix/../../../../etc/passwd", "UTC", "UTC", true},
    };
    env.Set("WEXA_TARGETS", "udp://a:1");
    captureLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz == nullptr ? "(unset)" : c.tz);
        gonftest::envGuard vars;
        if (c.tz != nullptr) {
            vars.Set("TZ", c.tz);
        }
        logged.clear();
        wexa::ConfigT fresh;
        ASSERT_FALSE(fresh.Init());
        EXPECT_EQ(fresh.TimezoneStr, c.wantStr);
        ASSERT_NE(fresh.Timezone, nullptr);
        EXPECT_EQ(fresh.Timezone->name(), c.wantZone);
        if (c.logged) {
            EXPECT_NE(logged.find(std::string{"using UTC timezone: error while loading TZ '"} +
                                  c.tz + "': "),
                      std::string::npos)
                << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

TEST_F(InitTest, LocalNamesTheSystemZone) {
    env.Set("WEXA_TARGETS", "udp://a:1");
    env.Set("TZ", "Local");
    ASSERT_EQ(init(), "");
    EXPECT_EQ(cfg.TimezoneStr, "Local");
    EXPECT_EQ(cfg.Timezone, date::current_zone());
}

TEST_F(InitTest, DebugModulesMustMatchExactly) {
    struct Case {
        const char* debug;
        bool all, udp, tcp;
    };
    const Case cases[] = {
        {"udp,tcp", false, true, true},   {"UDP", false, false, false},
        {"udp, tcp", false, true, false}, {"tcp", false, false, true},
        {"x,,udp", false, true, false},   {"all", true, true, true},
    };
    env.Set("WEXA_TARGETS", "udp://a:1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        gonftest::envGuard vars;
        vars.Set("DEBUG", c.debug);
        wexa::ConfigT fresh;
        ASSERT_FALSE(fresh.Init());
        EXPECT_EQ(fresh.shouldLog(wexa::debAll), c.all);
        EXPECT_EQ(fresh.shouldLog(wexa::debUdp), c.udp);
        EXPECT_EQ(fresh.shouldLog(wexa::debTcp), c.tcp);
        EXPECT_FALSE(fresh.shouldLog(7));
    }
}

TEST_F(InitTest, PortListsAndTimeoutAreNotRangeChecked) {
    env.Set("WEXA_TARGETS", "udp://a:1");
    env.Set("LISTEN_TCP", "8651, 8652");
    env.Set("LISTEN_UDP", "abc");
    env.Set("TCP_READ_TIMEOUT", "-5");
    ASSERT_EQ(init(), "");
    EXPECT_EQ(cfg.ListenTcpPorts, (std::vector<std::int64_t>{8651, 0}));
    EXPECT_EQ(cfg.ListenUdpPorts, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(cfg.GetTcpReadTimeout(), -5);
}

TEST(ConfigT, SettersPublishToConcurrentReaders) {
    wexa::ConfigT cfg;
    std::atomic<bool> done{false};
    std::thread reader{[&] {
        while (!done.load()) {
            const auto t = cfg.GetTcpReadTimeout();
            EXPECT_TRUE(t == 0 || t == 30);
            static_cast<void>(cfg.IsVerbose());
            auto lock = cfg.RLocker();
            static_cast<void>(cfg.Verbose);
        }
    }};
    for (int i = 0; i < 1000; ++i) {
        cfg.SetTcpReadTimeout(i % 2 == 0 ? 30 : 0);
        cfg.SetVerbose(i % 2 == 0);
    }
    done.store(true);
    reader.join();
    cfg.SetVerbose(true);
    cfg.SetTcpReadTimeout(3600);
    EXPECT_TRUE(cfg.Verbose);
    EXPECT_TRUE(cfg.IsVerbose());
    EXPECT_EQ(cfg.GetTcpReadTimeout(), 3600);
}

TEST(DebModuleName, NamesTheThreeModules) {
    EXPECT_EQ(wexa::debModuleName(wexa::debAll), "all");
    EXPECT_EQ(wexa::debModuleName(wexa::debUdp), "udp");
    EXPECT_EQ(wexa::debModuleName(wexa::debTcp), "tcp");
    EXPECT_EQ(wexa::debModuleName(3), "");
    EXPECT_EQ(wexa::debModuleName(-1), "");
}

}  // namespace
