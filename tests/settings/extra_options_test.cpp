#include "settings/extra_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "gonf/config.hpp"
#include "gonf/env_fixture.hpp"
#include "settings/config.hpp"
#include "settings/trusted_nets.hpp"

namespace wexa {
namespace {

struct bounded {
    const char* env;
    const char* field;
    std::int64_t least;
    std::optional<std::int64_t> most;  // nullopt: none but the type's
};

constexpr std::int64_t aYear = 31536000;

const bounded numbers[] = {
    {"API_MAX_CONNS", "api_max_conns", 1, std::nullopt},
    {"API_IDLE_TIMEOUT", "api_idle_timeout", 1, aYear},
    {"API_REQUEST_TIMEOUT", "api_request_timeout", 1, aYear},
    {"TCP_HELD_MEMORY_MB", "tcp_held_memory_mb", 1, std::int64_t{1} << 20},
    {"STOP_DELAY", "stop_delay", 0, aYear},
    {"MIRROR_EVERY", "mirror_every", 0, std::nullopt},
    {"TCP_CONNECT_TIMEOUT", "tcp_connect_timeout", 0, aYear},
    {"EJECT_AFTER", "eject_after", 0, std::nullopt},
    {"EJECT_SECONDS", "eject_seconds", 1, aYear},
    {"LOG_RATE_LIMIT", "log_rate_limit", 0, std::nullopt},
    {"UDP_RECEIVE_BUFFER", "udp_receive_buffer", 0, std::int64_t{1} << 30},
    {"UDP_READERS", "udp_readers", 1, mostUdpReaders},
    {"TARGETS_RESOLVE_SECONDS", "targets_resolve_seconds", 1, aYear},
};

// Each whole-number setting at its ends is taken; one past either end stops the start with
// the bound in the text.
TEST(ExtraOptionsTest, EveryNumberIsCheckedAgainstItsRange) {
    gonftest::envGuard env;
    for (const auto& n : numbers) {
        env.Unset(n.env);
    }
    gonftest::commandLineGuard cli;
    for (const auto& n : numbers) {
        struct Case {
            std::int64_t value;
            std::string want;  // the error, "" when taken
        };
        std::vector<Case> cases{
            {n.least, ""},
            {n.least - 1, fmt::format("error parsing config: error for {}: must be at least {}",
                                      n.field, n.least)},
        };
        if (n.most) {
            cases.push_back({*n.most, ""});
            cases.push_back(
                {*n.most + 1, fmt::format("error parsing config: error for {}: must be at most {}",
                                          n.field, *n.most)});
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}={}", n.env, c.value));
            gonftest::envGuard one;
            one.Set(n.env, std::to_string(c.value));
            ExtraOptions x;
            const auto err = InitExtraOptions(x);
            EXPECT_EQ(err ? err->Text() : "", c.want);
        }
    }
}

// TARGETS_RESOLVE knows one value; anything else stops the start rather than being ignored.
TEST(ExtraOptionsTest, TargetsResolveTakesAllOrNothing) {
    gonftest::commandLineGuard cli;
    for (const auto& [value, want] : std::vector<std::pair<std::string, std::string>>{
             {"all", ""},
             {"", ""},
             {"ALL", "error parsing config: error for targets_resolve: must be all or empty"},
             {"yes", "error parsing config: error for targets_resolve: must be all or empty"}}) {
        SCOPED_TRACE(value);
        gonftest::envGuard one;
        one.Set("TARGETS_RESOLVE", value);
        ExtraOptions x;
        const auto err = InitExtraOptions(x);
        EXPECT_EQ(err ? err->Text() : "", want);
    }
}

// A whole-number option added to the table is held to its bounds above too: a row missing
// there would take any value unchecked by a test, a name there that no row has is stale.
TEST(ExtraOptionsTest, EveryWholeNumberRowHasItsRangeCheckedAbove) {
    std::set<std::string> rows;
    for (const auto& row : extraOptionRows()) {
        if (std::holds_alternative<std::int64_t ExtraOptions::*>(row.field)) {
            rows.insert(row.name);
        }
    }
    std::set<std::string> checked;
    for (const auto& n : numbers) {
        checked.insert(n.field);
    }
    EXPECT_EQ(rows, checked);
}

// Each row says what it is in -h, and its start-up line shows the value it was given: a
// number or a text through its one {}, a switch (on whenever it is listed) by its words alone.
TEST(ExtraOptionsTest, EveryRowHasItsHelpAndASummaryLineForItsValue) {
    for (const auto& row : extraOptionRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.help.empty());
        EXPECT_FALSE(row.summary.empty());
        const bool isSwitch = std::holds_alternative<bool ExtraOptions::*>(row.field);
        const auto first = row.summary.find("{}");
        if (isSwitch) {
            EXPECT_EQ(first, std::string::npos) << row.summary;
        } else {
            ASSERT_NE(first, std::string::npos) << row.summary;
            EXPECT_EQ(row.summary.find("{}", first + 2), std::string::npos) << row.summary;
        }
    }
}

// A value other than the row's default that passes its checks, as a variable or flag says it.
std::string otherValue(const extraOptionRow& row) {
    const ExtraOptions defaults;
    if (const auto* f = std::get_if<std::int64_t ExtraOptions::*>(&row.field)) {
        return std::to_string(defaults.**f == row.least ? row.least + 1 : row.least);
    }
    if (const auto* f = std::get_if<bool ExtraOptions::*>(&row.field)) {
        return defaults.**f ? "off" : "on";
    }
    if (row.name == "targets_resolve") {
        return "all";  // its one value
    }
    return "192.0.2.0/24";  // a network, so that trusted_senders takes it too
}

// The field's value as the same text.
std::string valueOf(const ExtraOptions& x, const extraOptionRow& row) {
    return std::visit(
        [&](auto f) -> std::string {
            if constexpr (std::is_same_v<decltype(f), bool ExtraOptions::*>) {
                return x.*f ? "on" : "off";
            } else {
                return fmt::format("{}", x.*f);
            }
        },
        row.field);
}

// The opt-in variables unset for the test, and the trusted senders put back after it.
class ExtraRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& row : extraOptionRows()) {
            env.Unset(row.env);
        }
    }
    void TearDown() override { SetTrustedSenders({}); }

    gonftest::envGuard env;
    gonftest::commandLineGuard cli;
};

TEST_F(ExtraRowsTest, EveryDefaultLiesWithinItsRange) {
    const ExtraOptions defaults;
    for (const auto& row : extraOptionRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_LE(row.least, row.most);
        if (const auto* f = std::get_if<std::int64_t ExtraOptions::*>(&row.field)) {
            EXPECT_GE(defaults.**f, row.least);
            EXPECT_LE(defaults.**f, row.most);
        }
    }
    ExtraOptions x;
    EXPECT_EQ(InitExtraOptions(x), std::nullopt) << "the defaults alone must start";
}

// Two options with one name would replace each other in the table; two with one variable or
// flag would read each other's value.
TEST_F(ExtraRowsTest, NamesVariablesAndFlagsAreUniqueAcrossCoreAndOptIn) {
    const auto table = optionTable();
    EXPECT_EQ(table.options.size(), fieldBindings().size() + extraOptionRows().size())
        << "an opt-in option has the name of another option";
    std::set<std::string> envs;
    std::set<std::string> flags;
    for (const auto& [name, opt] : table.options) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(envs.insert(opt.envName).second) << opt.envName << " read twice";
        for (const auto& flag : opt.cliFlags) {
            EXPECT_TRUE(flags.insert(flag).second) << "-" << flag << " declared twice";
        }
    }
}

// Each row's variable, and its flag, fill its own field and no other.
TEST_F(ExtraRowsTest, EveryVariableAndFlagReachesItsOwnField) {
    for (const auto& row : extraOptionRows()) {
        const auto value = otherValue(row);
        for (const bool fromFlag : {false, true}) {
            SCOPED_TRACE(fromFlag ? fmt::format("-{} {}", row.flag, value)
                                  : fmt::format("{}={}", row.env, value));
            gonftest::envGuard one;
            if (fromFlag) {
                cli.Args({"-" + row.flag, value});
            } else {
                cli.Args({});
                one.Set(row.env, value);
            }
            ExtraOptions x;
            ASSERT_EQ(InitExtraOptions(x), std::nullopt);
            const ExtraOptions defaults;
            for (const auto& other : extraOptionRows()) {
                EXPECT_EQ(valueOf(x, other), &other == &row ? value : valueOf(defaults, other))
                    << other.name;
            }
        }
    }
}

TEST(ExtraSummary, ListsTheSettingsThatDifferFromTheirDefaultsInTableOrder) {
    struct Case {
        const char* name;
        std::function<void(ExtraOptions&)> set;
        std::string want;
    };
    const Case cases[] = {
        {"defaults", [](ExtraOptions&) {}, ""},
        {"a default given again", [](ExtraOptions& x) { x.EjectSeconds = 30; }, ""},
        {"a whole number", [](ExtraOptions& x) { x.ApiIdleTimeout = 9; },
         "\tAPI idle timeout: 9\n"},
        {"the metrics address", [](ExtraOptions& x) { x.MetricsAddr = "127.0.0.1:9100"; },
         "\tMetrics and health at 127.0.0.1:9100/metrics, /livez, /readyz\n"},
        {"trusted senders, as parsed",
         [](ExtraOptions& x) { x.TrustedSenders = "10.0.0.0/8, ::ffff:127.0.0.0/104,192.0.2.7"; },
         "\tHeaders' origins kept only from senders in [10.0.0.0/8 127.0.0.0/8 192.0.2.7/32]\n"},
        {"a switch", [](ExtraOptions& x) { x.TcpProxyProtocol = true; },
         "\tTCP connections start with a PROXY protocol header\n"},
        {"every one",
         [](ExtraOptions& x) {
             x.ApiMaxConns = 7;
             x.ApiIdleTimeout = 9;
             x.ApiRequestTimeout = 11;
             x.TcpHeldMemoryMb = 12;
             x.StopDelay = 3;
             x.MetricsAddr = "127.0.0.1:0";
             x.MirrorEvery = 5;
             x.TrustedSenders = "10.0.0.0/8,192.0.2.7";
             x.TcpProxyProtocol = true;
             x.TcpConnectTimeout = 4;
             x.EjectAfter = 2;
             x.EjectSeconds = 6;
             x.LogRateLimit = 8;
             x.UdpReceiveBuffer = 65536;
             x.UdpFastPath = true;
             x.UdpReaders = 2;
         },
         "\tAPI connections at most: 7\n"
         "\tAPI idle timeout: 9\n"
         "\tAPI request timeout: 11\n"
         "\tTCP held connections' buffers at most (MiB): 12\n"
         "\tStop delay after the first signal (s): 3\n"
         "\tMirroring every Nth packet, N: 5\n"
         "\tTCP connect timeout (s): 4\n"
         "\tTargets ejected after failed sends in a row: 2\n"
         "\tEjected targets stay out for (s): 6\n"
         "\tError lines a second of one kind for one target or port at most: 8\n"
         "\tUDP receive buffer asked (bytes): 65536\n"
         "\tUDP readers per port: 2\n"
         "\tMetrics and health at 127.0.0.1:0/metrics, /livez, /readyz\n"
         "\tHeaders' origins kept only from senders in [10.0.0.0/8 192.0.2.7/32]\n"
         "\tTCP connections start with a PROXY protocol header\n"
         "\tUDP fast path: batched reads and sends, one source port per reader\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtraOptions x;
        c.set(x);
        EXPECT_EQ(ExtraSummary(x), c.want);
    }
}

}  // namespace
}  // namespace wexa
