// The log as the systemd journal reads it: with standard error named by JOURNAL_STREAM each
// line starts with its syslog priority, and with no journal (or another stream named) the
// lines are exactly as ever.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// How the launcher sets JOURNAL_STREAM before it runs the proxy ($0).
struct JournalCase {
    const char* name;
    const char* script;
    bool prefixed;
};
void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }
std::string journalCaseName(const ::testing::TestParamInfo<JournalCase>& param) {
    return param.param.name;
}

const JournalCase journalCases[] = {
    {"NoJournal", R"(exec "$0")", false},
    // stat -L of /proc/self/fd/N: the pipe's device and inode, as systemd writes them.
    {"JournalIsStdout", R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/1) exec "$0")", false},
    {"JournalIsStderr", R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$0")", true},
};

class JournalTest : public ProxyFixture, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalTest, ErrorLinesGetTheErrorPriorityAndTheTextStaysTheSame) {
    const auto& c = GetParam();
    launcher = {"/bin/sh", "-c", c.script};
    // A target that refuses: every packet makes a "[error] [send error]" line.
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", RefusingTcpPort())}});
    ASSERT_TRUE(SendUdp(udpPort, "hello"));
    ASSERT_TRUE(proxy->WaitForStderr("cannot dial TCP endpoint", 10s)) << proxy->Stderr();
    stopAndExpectCleanExit();

    static const std::regex line{R"(^(<([36])>)?(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )(.*)$)"};
    std::istringstream lines{proxy->Stderr()};
    std::string text;
    int errors = 0;
    int others = 0;
    while (std::getline(lines, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        const bool error = m[4].str().starts_with("[error]");
        (error ? errors : others)++;
        if (c.prefixed) {
            EXPECT_EQ(m[2].str(), error ? "3" : "6") << text;
        } else {
            EXPECT_FALSE(m[1].matched) << text;
        }
    }
    EXPECT_GE(errors, 1);
    EXPECT_GE(others, 1);  // the start and the stop are logged too
}

INSTANTIATE_TEST_SUITE_P(Log, JournalTest, ::testing::ValuesIn(journalCases), journalCaseName);

}  // namespace
}  // namespace wexa::testing
