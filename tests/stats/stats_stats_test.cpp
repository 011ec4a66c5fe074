/*
 * Exercises the traffic and error counters and the time text stored with the last error. Receive
 * and send errors have their own counts but share one text and one time, which must be read under
 * the record's lock while other threads add errors. The time is formatted in the zone given at
 * construction, or in UTC without one. The last test takes away all free descriptors to show that
 * recording an error opens no file.
 */
#include "stats/stats_stats.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gonf/env_fixture.hpp"
#include "settings/config.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;

// 2021-07-15 06:03:27.041999 UTC.
std::chrono::system_clock::time_point fixedTime() {
    // The 41999 microseconds are chosen to tell cutting from rounding: cut they show as .041,
    // rounded they would show as .042.
    return date::sys_days{date::year{2021} / 7 / 15} + 6h + 3min + 27s + 41999us;
}

TEST(FormatErrorTime, CutsMillisecondsAndShowsTheZoneOffset) {
    struct Case {
        const char* zone;  // nullptr: UTC
        std::chrono::system_clock::time_point t;
        const char* want;
    };
    // The zones cover a negative offset and offsets with minutes: 06:03 at -0230 is 03:33, and at
    // +0545 it is 11:48. The year-end row carries the Moscow offset of three hours into the next
    // day, month and year. The last row has less than a millisecond, which is cut to .000.
    const Case cases[] = {
        {nullptr, fixedTime(), "2021-07-15 06:03:27.041 +0000"},
        {"Europe/Moscow", fixedTime(), "2021-07-15 09:03:27.041 +0300"},
        {"UTC", fixedTime(), "2021-07-15 06:03:27.041 +0000"},
        {"America/St_Johns", fixedTime(), "2021-07-15 03:33:27.041 -0230"},
        {"Asia/Kathmandu", fixedTime(), "2021-07-15 11:48:27.041 +0545"},
        {"Europe/Moscow", date::sys_days{date::year{2021} / 12 / 31} + 23h + 59min + 59s + 999ms,
         "2022-01-01 02:59:59.999 +0300"},
        {nullptr, date::sys_days{date::year{2021} / 1 / 2} + 999us,
         "2021-01-02 00:00:00.000 +0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const date::time_zone* zone = c.zone != nullptr ? date::locate_zone(c.zone) : nullptr;
        const std::string got = FormatErrorTime(c.t, zone);
        EXPECT_EQ(got, c.want);
        // Date 10, blank 1, time 12, blank 1 and offset 5 make 29 characters, so the offset starts
        // at index 24, where later tests cut it out.
        EXPECT_EQ(got.size(), 29u);
    }
}

TEST(StatsStats, CountsPacketsAndBytes) {
    StatsStats s;
    s.PacketReceived(100);
    s.PacketReceived(0);  // an empty packet still counts
    s.PacketSent(108);
    EXPECT_EQ(s.ReceivedPackets.load(), 2u);
    EXPECT_EQ(s.ReceivedBytes.load(), 100u);
    EXPECT_EQ(s.SentPackets.load(), 1u);
    EXPECT_EQ(s.SentBytes.load(), 108);
}

TEST(StatsStats, LastErrorIsTheLatestOfEitherKind) {
    StatsStats s{date::locate_zone("Europe/Moscow")};
    EXPECT_EQ(s.LastError, "");
    EXPECT_EQ(s.LastErrorTime, "");
    EXPECT_EQ(s.ReceiveErrors.load(), 0u);
    EXPECT_EQ(s.SendErrors.load(), 0u);

    s.AddReceiveError("[error] [receive error] first");
    const std::string firstTime = s.LastErrorTime;
    EXPECT_EQ(s.LastError, "[error] [receive error] first");
    s.AddSendError("[error] [send error] second");
    EXPECT_EQ(s.ReceiveErrors.load(), 1u);
    EXPECT_EQ(s.SendErrors.load(), 1u);
    EXPECT_EQ(s.LastError, "[error] [send error] second");
    EXPECT_EQ(s.LastErrorTime.size(), 29u);
    EXPECT_EQ(s.LastErrorTime.substr(24), "+0300");
    EXPECT_GE(s.LastErrorTime, firstTime);  // same zone and width: text order is time order

    // Without arguments the text is kept as it stands, percent sign included; with arguments each
    // {} is filled in.
    s.AddReceiveErrorf("[error] [receive error] read timeout, 100%");
    EXPECT_EQ(s.LastError, "[error] [receive error] read timeout, 100%");
    s.AddReceiveErrorf("timeout after {}s from {}", 5, "10.0.0.5:40000");
    EXPECT_EQ(s.LastError, "timeout after 5s from 10.0.0.5:40000");
    // One plain and two formatted receive errors; the send error in between is counted elsewhere.
    EXPECT_EQ(s.ReceiveErrors.load(), 3u);
}

TEST(StatsStats, UtcWhenNoZone) {
    StatsStats s;
    s.AddSendError("x");
    EXPECT_EQ(s.LastErrorTime.size(), 29u);
    EXPECT_EQ(s.LastErrorTime.substr(24), "+0000");
}

TEST(StatsStats, ErrorCountersWrapAtTheirWidth) {
    StatsStats s;
    // This is 2^32 - 1, the largest 32-bit value, so one more error brings the counter to 0 rather
    // than holding it at the top.
    s.ReceiveErrors.store(4294967295u);
    s.SendErrors.store(4294967295u);
    s.AddReceiveError("r");
    s.AddSendError("s");
    EXPECT_EQ(s.ReceiveErrors.load(), 0u);
    EXPECT_EQ(s.SendErrors.load(), 0u);
}

TEST(StatsStats, ConcurrentErrorsAreAllCounted) {
    StatsStats s;
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop changes it while the thread runs; s can be
        // shared by reference because the threads are joined before it goes.
        workers.emplace_back([&s, t] {
            for (int i = 0; i < perThread; i++) {
                if (t % 2 == 0) {
                    s.AddReceiveError("receive " + std::to_string(t));
                } else {
                    s.AddSendError("send " + std::to_string(t));
                }
                s.PacketReceived(1);
                const auto lock = s.RLocker();  // a reader sees text and time together
                // This thread has already added an error in this pass, so the time can no longer
                // be the initial empty text.
                EXPECT_EQ(s.LastErrorTime.size(), 29u);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Two of the four threads add each kind, 500 times each: 1000 receive and 1000 send errors,
    // and 4 x 500 = 2000 packets.
    EXPECT_EQ(s.ReceiveErrors.load(), 2u * perThread);
    EXPECT_EQ(s.SendErrors.load(), 2u * perThread);
    EXPECT_EQ(s.ReceivedPackets.load(), static_cast<std::uint64_t>(threads * perThread));
}

// With no descriptor left (a flood of connections, say), recording an error must still work:
// the settings load the zone's data at start, so the error path opens no file.
TEST(StatsStats, ErrorTimeNeedsNoDescriptorOnceTheSettingsHaveTheZone) {
    gonftest::envGuard env;
    gonftest::commandLineGuard cli;
    env.Set("WEXA_TARGETS", "udp://127.0.0.1:9000");
    env.Set("TZ", "Pacific/Chatham");  // used by no other test here, so not loaded before
    ConfigT cfg;
    ASSERT_FALSE(cfg.Init());
    ASSERT_EQ(cfg.TimezoneStr, "Pacific/Chatham");
    // The zone must come from the settings: looking it up here would load its data in the test
    // itself and prove nothing about Init.
    StatsStats s{cfg.Timezone};

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, so all numbers below it are in use. If it gives 3, a
    // limit of 3 permits just 0, 1 and 2, and nothing new can be opened once this copy is closed.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    // Lowers the soft limit alone; the hard limit stays, so the process may raise the soft one
    // again without extra rights.
    rlimit starved = saved;
    starved.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below it is taken
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starved), 0);
    // What happens under the limit is kept in probe and threw and judged after the limit is
    // restored. A failed assertion or an escaping exception in between would leave the rest of the
    // process without descriptors.
    const int probe = ::dup(0);
    bool threw = false;
    try {
        s.AddSendError("[error] [send error] x");
    } catch (...) {
        threw = true;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(probe, -1);  // the limit really left nothing to open
    EXPECT_FALSE(threw);
    EXPECT_EQ(s.SendErrors.load(), 1U);
    const std::string when = s.LastErrorTime;
    ASSERT_EQ(when.size(), 29U);
    // The islands are 12:45 ahead of UTC, or 13:45 in summer time, so the right offset depends on
    // the day the test runs.
    EXPECT_TRUE(when.ends_with("+1245") || when.ends_with("+1345")) << when;
}

}  // namespace
}  // namespace wexa
