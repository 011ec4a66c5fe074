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
// When standard error is the systemd journal (JOURNAL_STREAM names it), each line also
// begins with its syslog priority, "<3>" for "[error]" lines and "<6>" for the rest, which
// the journal takes off: the stored text is the same and `journalctl -p err` finds errors.
void Log(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
}

// One log line (of priority error in the journal), then exit status 1 at once.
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

// True when fd is the stream that journalStream names, the value of JOURNAL_STREAM
// ("DEV:INODE" in decimal, set by systemd when standard output or error is the journal).
bool IsJournalStream(int fd, std::string_view journalStream);

// Syslog priorities of the journal's line prefix.
inline constexpr int logPriorityError = 3;
inline constexpr int logPriorityInfo = 6;

// The lines as written to a journal stream: "<priority>" in front of each of them.
std::string WithLogPriority(std::string_view lines, int priority);

// Writes all of data to fd, retrying on EINTR and short writes.
void WriteAll(int fd, std::string_view data);

}  // namespace wexa
