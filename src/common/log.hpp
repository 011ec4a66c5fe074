#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa {

// The process log: standard error, every line prefixed with the local date and time
// "YYYY/MM/DD HH:MM:SS " and ended with a newline when the text lacks one. Each line is
// built whole and written with one write, so lines from many threads never interleave.
void Log(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
}

// One log line, then exit status 1 at once.
[[noreturn]] void Fatal(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Standard output, no prefix, no newline added; one write per call.
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
}

// A list as its elements separated by blanks in square brackets: "[a b]", "[]".
template <class T>
std::string ListText(const std::vector<T>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

// Tests replace the raw writers (they receive the finished bytes of one write).
using RawWriter = std::function<void(std::string_view)>;
void SetLogWriter(RawWriter writer);  // nullptr restores standard error
void SetOutWriter(RawWriter writer);  // nullptr restores standard output

// Writes all of data to fd, retrying on EINTR and short writes.
void WriteAll(int fd, std::string_view data);

}  // namespace wexa
