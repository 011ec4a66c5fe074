#pragma once

// Test helpers shared by the option library's and the settings' tests: environment variables
// and the command line that restore themselves, and the flag parser's complaints captured.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gonf/command_line.hpp"

namespace gonftest {

// Sets and unsets environment variables; the destructor puts back what was there before.
class envGuard {
public:
    envGuard() = default;
    envGuard(const envGuard&) = delete;
    envGuard& operator=(const envGuard&) = delete;
    ~envGuard() {
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved.count(name) != 0) {
            return;
        }
        const char* v = std::getenv(name.c_str());
        saved[name] = v == nullptr ? std::nullopt : std::optional<std::string>{v};
    }
    std::map<std::string, std::optional<std::string>> saved;
};

// Replaces the parseFlags hook, the usage output and the exit for one test; restores them.
class commandLineGuard {
public:
    commandLineGuard()
        : DefaultHook{gonf::parseFlags}, oldOutput{gonf::usageOutput}, oldExit{gonf::exitProcess} {
        gonf::usageOutput = [this](std::string_view text) { Output += text; };
        gonf::exitProcess = [this](int status) { ExitStatus = status; };
        Args({});
    }
    commandLineGuard(const commandLineGuard&) = delete;
    commandLineGuard& operator=(const commandLineGuard&) = delete;
    ~commandLineGuard() {
        gonf::parseFlags = DefaultHook;
        gonf::usageOutput = oldOutput;
        gonf::exitProcess = oldExit;
        gonf::resetCommandLine();
    }
    // The arguments after the program name that the next Parse reads.
    void Args(std::vector<std::string> args) {
        gonf::parseFlags = [args = std::move(args)] { gonf::parseCommandLine(args); };
    }

    std::string Output;                 // what the parser wrote to standard error
    std::optional<int> ExitStatus;      // set when it would have ended the process
    std::function<void()> DefaultHook;  // the hook as it was: parses the process's arguments

private:
    std::function<void(std::string_view)> oldOutput;
    std::function<void(int)> oldExit;
};

}  // namespace gonftest
