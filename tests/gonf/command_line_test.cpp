/*
 * Checks how flags are registered, parsed and reported, mostly without leaving the test process.
 * The fixture registers three flags and keeps the string pointers it gets back; parsing writes
 * through them, and value() reads the result. Its guard captures the output and the exit status,
 * so parsing returns where it would otherwise end the process. The last test has no guard and
 * observes the real exit in a child process.
 */
#include "gonf/command_line.hpp"

#include <gtest/gtest.h>

#include "gonf/env_fixture.hpp"

namespace {

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* argv[] = {"/usr/local/bin/prog"};
        gonf::SetArgs(1, argv);
        // Registering a name twice throws, so the old flags must go first. This also lets a test
        // call SetUp() again between its cases.
        gonf::resetCommandLine();
        for (const char* name : {"targets", "v", "d"}) {
            values[name] = gonf::registerFlag(name, std::string{"help for "} + name);
        }
    }

    std::string value(const std::string& name) { return *values.at(name); }

    gonftest::commandLineGuard cli;
    std::map<std::string, std::string*> values;
};

TEST_F(CommandLineTest, ReadsBothDashFormsWithSeparateOrJoinedValues) {
    gonf::parseCommandLine({"-targets", "udp://a:1", "--v=1", "--d", "udp,tcp"});
    EXPECT_EQ(value("targets"), "udp://a:1");
    EXPECT_EQ(value("v"), "1");
    EXPECT_EQ(value("d"), "udp,tcp");
    EXPECT_FALSE(cli.ExitStatus);
}

TEST_F(CommandLineTest, EveryFlagTakesTheNextArgumentAsItsValue) {
    // The value of -v is the next argument even though it looks like a flag, so -d is never set.
    // The joined form splits at the first =, leaving a=b.
    gonf::parseCommandLine({"-v", "-d", "-targets=a=b"});
    EXPECT_EQ(value("v"), "-d");
    EXPECT_EQ(value("d"), "");
    EXPECT_EQ(value("targets"), "a=b");
}

TEST_F(CommandLineTest, StopsAtTheFirstNonFlagAndAfterALoneDoubleDash) {
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"-v", "1", "rest", "-d", "udp"}},
        {{"-v", "1", "-", "-d", "udp"}},
        {{"-v", "1", "--", "-d", "udp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Registers the flags afresh; otherwise the 1 from the previous case would satisfy the
        // check on v.
        SetUp();
        gonf::parseCommandLine(c.args);
        EXPECT_EQ(value("v"), "1");
        EXPECT_EQ(value("d"), "");
        EXPECT_FALSE(cli.ExitStatus);
    }
}

TEST_F(CommandLineTest, MalformedCommandLinePrintsComplaintAndUsageWithStatusTwo) {
    // The listing is sorted by name, not in the order of registration, and shows the program
    // without its directory.
    const std::string usage =
        "Usage of prog:\n"
        "  -d value\n    \thelp for d\n"
        "  -targets value\n    \thelp for targets\n"
        "  -v value\n    \thelp for v\n";
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
    };
    // An unknown flag is reported with one dash however it was written, while bad syntax is quoted
    // as given. Help has no complaint but still ends with status 2.
    const Case cases[] = {
        {{"-x", "1"}, "flag provided but not defined: -x\n"},
        {{"--x=1"}, "flag provided but not defined: -x\n"},
        {{"-v", "1", "-targets"}, "flag needs an argument: -targets\n"},
        {{"---v"}, "bad flag syntax: ---v\n"},
        {{"-=1"}, "bad flag syntax: -=1\n"},
        {{"-h"}, ""},
        {{"-help"}, ""},
        {{"--help"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        cli.Output.clear();
        cli.ExitStatus.reset();
        gonf::parseCommandLine(c.args);
        EXPECT_EQ(cli.ExitStatus, 2);
        EXPECT_EQ(cli.Output, c.complaint + usage);
    }
}

TEST_F(CommandLineTest, ParsingStopsWhenTheExitReturns) {
    // After the refused -x the parser must return at once, so the valid -v 1 behind it is not
    // stored.
    gonf::parseCommandLine({"-x", "-v", "1"});
    EXPECT_EQ(cli.ExitStatus, 2);
    EXPECT_EQ(value("v"), "");
}

TEST_F(CommandLineTest, DefaultHookParsesTheProcessArguments) {
    const char* argv[] = {"prog", "-d", "udp", "rest"};
    gonf::SetArgs(4, argv);
    cli.DefaultHook();
    EXPECT_EQ(value("d"), "udp");
}

TEST_F(CommandLineTest, RegisteringAFlagTwiceThrows) {
    EXPECT_THROW(gonf::registerFlag("v", "again"), std::logic_error);
    gonf::resetCommandLine();
    EXPECT_TRUE(gonf::flags.empty());
    EXPECT_NO_THROW(gonf::registerFlag("v", "again"));
}

TEST(CommandLineExit, MalformedCommandLineEndsTheProcessWithStatusTwo) {
    EXPECT_EXIT(
        {
            gonf::resetCommandLine();
            gonf::registerFlag("targets", "the targets");
            gonf::parseCommandLine({"-nope"});
        },
        testing::ExitedWithCode(2),
        "flag provided but not defined: -nope\nUsage of .*:\n  -targets value\n");
}

}  // namespace
