#include "settings/extra_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "gonf/env_fixture.hpp"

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

}  // namespace
}  // namespace wexa
