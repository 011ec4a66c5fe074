// The promises of the process runner that every end-to-end test leans on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/process.hpp"

namespace wexa::testing {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Starts small system programs in place of the proxy and checks what ProxyProcess does with them:
// the environment and standard input it hands on, the output and the exit status or signal it
// reports, and how it ends a child left running. Its third argument names the program and its
// fourth a file for standard input. The first test runs env, whose output lines are the variables
// that the child received, compared in any order.
TEST(ProxyProcess, ChildSeesOnlyTheGivenVariablesAndPath) {
    ProxyProcess env{{}, {{"WEXA_TARGETS", "udp://127.0.0.1:9000"}}, "/usr/bin/env"};
    auto status = env.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    std::vector<std::string> lines;
    std::string text = env.Stdout();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_THAT(lines,
                UnorderedElementsAre(StartsWith("PATH="), "WEXA_TARGETS=udp://127.0.0.1:9000"));
}

// A checker that reads its standard input would pass an empty one: the file must arrive whole.
TEST(ProxyProcess, StandardInputIsTheGivenFileOrEmpty) {
    char path[] = "/tmp/wexa-stdin-XXXXXX";
    // mkstemp writes the real name over the X characters, so path has to be a writable array and
    // names the created file from here on.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "line one\nline two\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ProxyProcess fromFile{{}, {}, "/bin/cat", path};
    // Without a file, cat must still meet the end of its input, or it would wait for more and not
    // exit.
    ProxyProcess fromNothing{{}, {}, "/bin/cat"};
    for (auto* cat : {&fromFile, &fromNothing}) {
        auto status = cat->WaitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 0);
    }
    ::unlink(path);
    EXPECT_EQ(fromFile.Stdout(), text);
    EXPECT_EQ(fromNothing.Stdout(), "");
}

TEST(ProxyProcess, ReportsExitStatusOrSignalWithAllOutput) {
    struct Case {
        const char* script;
        int code;
        int signal;
    };
    // A normal exit reports signal 0, and a death by signal reports code -1. The shell replaces $$
    // with its own process id, so the second script kills itself.
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, 0},
        {"echo out; echo err >&2; kill -QUIT $$", -1, SIGQUIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProxyProcess sh{{"-c", c.script}, {}, "/bin/sh"};
        auto status = sh.WaitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, c.code);
        EXPECT_EQ(status->signal, c.signal);
        EXPECT_EQ(sh.Stdout(), "out\n");
        EXPECT_EQ(sh.Stderr(), "err\n");
        EXPECT_FALSE(sh.WaitForStdout("never printed", 5s)) << "must return at the stream's end";
    }
}

TEST(ProxyProcess, SeesATrapBeforeSignallingAndKillsWhatIsLeftRunning) {
    pid_t pid = 0;
    {
        ProxyProcess sh{{"-c", "trap 'exit 7' TERM; while :; do sleep 0.05; done"}, {}, "/bin/sh"};
        pid = sh.Pid();
        // A signal that came before the shell had run its trap would kill it, and status 7 would
        // not appear.
        ASSERT_TRUE(sh.WaitSignalsHandled({SIGTERM}));
        EXPECT_FALSE(sh.WaitExit(20ms).has_value());
        sh.Signal(SIGTERM);
        auto status = sh.WaitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 7);
    }
    {
        ProxyProcess sleeper{{"30"}, {}, "/bin/sleep"};
        pid = sleeper.Pid();
        // sleep installs no handler for SIGTERM, so this wait must run out, and the child is still
        // asleep when the block ends.
        EXPECT_FALSE(sleeper.WaitSignalsHandled({SIGTERM}, 50ms));
    }
    // Killed and reaped by the destructor: the process id is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 only asks whether the process exists. A killed child that nobody had waited for
    // would still be found.
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace wexa::testing
