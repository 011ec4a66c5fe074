#include "common/log_limit.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace wexa {
namespace {

using ::testing::HasSubstr;

// Lines of one kind through a limit of 3 a second, second by second: which are written, and
// the summary taken after each step.
TEST(LogLimit, WritesThePerSecondLinesAndSumsUpTheRest) {
    struct Step {
        std::int64_t second;
        int lines;
        int written;
        std::optional<std::string> summary;
    };
    const Step steps[] = {
        {100, 2, 2, std::nullopt},
        {100, 3, 1, "2 more like this: line 100-1"},  // the quota is the second's, not the call's
        {100, 1, 0, "1 more like this: line 100-0"},
        {101, 5, 3, "2 more like this: line 101-3"},  // a new second, a new quota
        {105, 3, 3, std::nullopt},
    };
    LogLimit limit;
    for (const auto& s : steps) {
        SCOPED_TRACE(fmt::format("second {}, {} lines", s.second, s.lines));
        int written = 0;
        for (int i = 0; i < s.lines; ++i) {
            written += limit.Admit(fmt::format("line {}-{}", s.second, i), 3, s.second) ? 1 : 0;
        }
        EXPECT_EQ(written, s.written);
        EXPECT_EQ(limit.TakeHeld(), s.summary);
    }
}

// Readers that fail at once: exactly the quota goes out, and the summary counts every other
// line, whatever the interleaving.
TEST(LogLimit, ManyThreadsInOneSecondShareOneQuota) {
    LogLimit limit;
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    std::atomic<int> written{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                written += limit.Admit("refused", 5, 7) ? 1 : 0;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(written.load(), 5);
    EXPECT_EQ(limit.TakeHeld(), fmt::format("{} more like this: refused", threads * perThread - 5));
}

// WriteHeldLines logs one summary per limit that held lines back, each once, and nothing for
// the others; a summary drops the held line's own newline.
TEST(LogLimit, WriteHeldLinesLogsEachLimitsSummaryOnce) {
    std::string logged;
    SetLogWriter([&](std::string_view line) { logged += line; });
    LogLimit quiet;
    LogLimit stormy;
    LogLimit other;
    EXPECT_TRUE(quiet.Admit("quiet", 1, 9));
    for (int i = 0; i < 4; ++i) {
        stormy.Admit(fmt::format("[error] storm {}\n", i), 1, 9);
        other.Admit("[error] other", 2, 9);
    }
    WriteHeldLines();
    const auto first = logged;
    WriteHeldLines(true);
    SetLogWriter(nullptr);
    EXPECT_THAT(first, HasSubstr(" 3 more like this: [error] storm 1\n"));
    EXPECT_THAT(first, HasSubstr(" 2 more like this: [error] other\n"));
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2) << first;
    EXPECT_EQ(logged, first);  // nothing left for the exit
}

}  // namespace
}  // namespace wexa
