#include "common/task_guard.hpp"

#include <unistd.h>

#include <stdexcept>

#include "common/log.hpp"

namespace wexa {

namespace {

std::atomic<std::uint64_t> escapedCount{0};

}  // namespace

std::string ExceptionText(const std::exception_ptr& escaped) noexcept {
    try {
        try {
            std::rethrow_exception(escaped);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "an exception of unknown type";
        }
    } catch (...) {
        return {};  // no memory left for the text itself
    }
}

void ReportEscaped(std::string_view where, const std::exception_ptr& escaped) noexcept {
    escapedCount.fetch_add(1, std::memory_order_relaxed);
    try {
        Logf("[error] {} ended by an exception: {}", where, ExceptionText(escaped));
    } catch (...) {
        // Out of memory for the line: say so with what needs none.
        WriteAll(STDERR_FILENO, "[error] a task ended by an exception\n");
    }
}

std::uint64_t EscapedExceptions() noexcept { return escapedCount.load(std::memory_order_relaxed); }

}  // namespace wexa
