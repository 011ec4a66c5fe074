/*
 * Checks that an exception escaping a task is logged and counted instead of passed on, by both
 * routes: RunGuarded, which calls the task and tells whether it returned, and reportEscaped, a
 * completion handler that takes an exception_ptr. The fixture collects the log text for both.
 */
#include "common/task_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "common/log.hpp"

namespace wexa {
namespace {

using ::testing::EndsWith;

class TaskGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogWriter([this](std::string_view line) { logged += line; });
    }
    // The writer holds a pointer to this fixture, so it has to go before the fixture does.
    void TearDown() override { SetLogWriter(nullptr); }
    std::string logged;
};

TEST_F(TaskGuardTest, WhatEscapesIsLoggedAndCountedWhateverItsType) {
    struct Case {
        const char* name;
        std::function<void()> body;
        bool returned;
        const char* line;  // the end of the log line; empty when nothing is logged
    };
    const Case cases[] = {
        {"nothing thrown", [] {}, true, ""},
        {"std::runtime_error", [] { throw std::runtime_error{"Unable to open zone"}; }, false,
         "[error] UDP reader ended by an exception: Unable to open zone\n"},
        {"std::bad_alloc", [] { throw std::bad_alloc{}; }, false,
         "[error] UDP reader ended by an exception: std::bad_alloc\n"},
        {"not a std::exception", [] { throw 42; }, false,
         "[error] UDP reader ended by an exception: an exception of unknown type\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        // The count carries on from case to case, so only its growth is compared.
        const auto before = EscapedExceptions();
        EXPECT_EQ(RunGuarded("UDP reader", c.body), c.returned);
        EXPECT_EQ(EscapedExceptions() - before, c.returned ? 0U : 1U);
        if (c.returned) {
            EXPECT_EQ(logged, "");
        } else {
            // Only the end is compared, which leaves room for what the logger puts before the
            // message.
            EXPECT_THAT(logged, EndsWith(c.line));
        }
    }
}

TEST_F(TaskGuardTest, CompletionHandlerReportsOnlyAnEscapedException) {
    const auto before = EscapedExceptions();
    // A null pointer means that the task ended normally: no line, no count.
    reportEscaped{"API connection"}(nullptr);
    EXPECT_EQ(EscapedExceptions(), before);
    reportEscaped{"API connection"}(std::make_exception_ptr(std::logic_error{"bad state"}));
    EXPECT_EQ(EscapedExceptions(), before + 1);
    EXPECT_THAT(logged, EndsWith("[error] API connection ended by an exception: bad state\n"));
}

}  // namespace
}  // namespace wexa
