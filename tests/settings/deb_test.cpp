#include "settings/deb.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// An item that counts how often it is formatted.
struct countedItem {
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<countedItem> : fmt::formatter<std::string_view> {
    auto format(const countedItem& item, format_context& ctx) const {
        ++*item.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

using testing::MatchesRegex;

// Publishes a settings record with the given module set and captures both outputs.
class DebTest : public ::testing::Test {
protected:
    void SetUp() override {
        wexa::SetLogWriter([this](std::string_view line) { logged += line; });
        wexa::SetOutWriter([this](std::string_view text) { printed += text; });
        wexa::config = &cfg;
    }
    void TearDown() override {
        wexa::config = nullptr;
        wexa::SetLogWriter(nullptr);
        wexa::SetOutWriter(nullptr);
    }
    void modules(const std::vector<wexa::debModuleId>& ids) {
        cfg.modLogs.clear();
        for (const auto id : ids) {
            cfg.modLogs[id] = true;
        }
        cfg.applyModLogs();
    }
    void clear() {
        logged.clear();
        printed.clear();
    }

    wexa::ConfigT cfg;
    std::string logged;
    std::string printed;
};

TEST_F(DebTest, UdpModuleLogsTheUdpTraceOnlyAndVerboseOpensEveryGate) {
    struct Case {
        const char* what;
        std::vector<wexa::debModuleId> mods;
        bool verbose;
        bool udpLogged, tcpLogged, printed;
    };
    const Case cases[] = {
        {"nothing enabled", {}, false, false, false, false},
        {"udp", {wexa::debUdp}, false, true, false, false},
        {"tcp", {wexa::debTcp}, false, false, true, false},
        {"all opens every module", {wexa::debAll}, false, true, true, false},
        {"verbose", {}, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        modules(c.mods);
        cfg.SetVerbose(c.verbose);
        clear();
        wexa::debu("[udp] got envelope");
        EXPECT_EQ(!logged.empty(), c.udpLogged);
        clear();
        wexa::debm(wexa::debTcp, "tcp line");
        EXPECT_EQ(!logged.empty(), c.tcpLogged);
        clear();
        wexa::deb("sending to udp://", "10.0.0.2:5001");
        EXPECT_EQ(printed, c.printed ? "sending to udp:// 10.0.0.2:5001\n" : "");
        EXPECT_EQ(logged, "");
    }
}

TEST_F(DebTest, LineHoldsTheItemsSeparatedByBlanksWithTheLogPrefix) {
    modules({wexa::debUdp});
    wexa::debu("< pc.ReadFrom()", 42, "bytes", std::string{"for {} started"}, 'c', -1.5);
    EXPECT_THAT(logged,
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                             "< pc\\.ReadFrom\\(\\) 42 bytes for \\{\\} started c -1\\.5\n"));
    EXPECT_EQ(printed, "");
    clear();
    cfg.SetVerbose(true);
    wexa::deb();
    EXPECT_EQ(printed, "\n");
}

TEST_F(DebTest, SwitchingVerboseOffClosesTheGatesFromTheNextCall) {
    cfg.SetVerbose(true);
    wexa::deb("one");
    cfg.SetVerbose(false);
    wexa::deb("two");
    wexa::debu("three");
    EXPECT_EQ(printed, "one\n");
    EXPECT_EQ(logged, "");
}

TEST_F(DebTest, ClosedGateFormatsNothing) {
    int formatted = 0;
    wexa::deb(countedItem{&formatted});
    wexa::debu(countedItem{&formatted});
    EXPECT_EQ(formatted, 0);
    cfg.SetVerbose(true);
    wexa::deb(countedItem{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(printed, "counted\n");
}

TEST_F(DebTest, NoSettingsMeansClosedGates) {
    wexa::config = nullptr;
    wexa::deb("x");
    wexa::debu("y");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(logged, "");
}

}  // namespace
