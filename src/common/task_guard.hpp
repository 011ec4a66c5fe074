#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace wexa {

// What escapes a task (a reader thread, an io handler, the sampler, an API connection) comes
// here, and only here: it is logged as "[error] <where> ended by an exception: <what>" and
// counted, and the caller decides whether the process can go on. Nothing in it throws, so it
// is safe in a catch block and on a thread that must not die.

// The text an escaped exception carries; "an exception of unknown type" for one that is not a
// std::exception.
std::string ExceptionText(const std::exception_ptr& escaped) noexcept;

// Logs and counts one escaped exception. where names the task ("UDP reader on ':8641'").
void ReportEscaped(std::string_view where, const std::exception_ptr& escaped) noexcept;

// Exceptions that escaped a task since start. Atomics only.
std::uint64_t EscapedExceptions() noexcept;

// Runs fn(); what escapes it is reported. True when fn returned normally.
template <class F>
bool RunGuarded(std::string_view where, F&& fn) noexcept {
    try {
        fn();
        return true;
    } catch (...) {
        ReportEscaped(where, std::current_exception());
        return false;
    }
}

// A completion handler for co_spawn that reports what escaped the coroutine. where must
// outlive the task (a literal).
struct reportEscaped {
    std::string_view where;
    void operator()(const std::exception_ptr& escaped) const noexcept {
        if (escaped) {
            ReportEscaped(where, escaped);
        }
    }
};

}  // namespace wexa
