/*
 * Writes log lines and plain output straight to the file descriptors, without stdio buffering. Log
 * and Fatal meet in writeLog, which completes the line in memory and hands it to a replacement
 * writer, if one is set, or to WriteAll. The replacement writers are shared and have no lock, so
 * set them only while no other thread is writing.
 */
#include "common/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "common/parse_decimal.hpp"

namespace wexa {

namespace {

RawWriter& logWriter() {
    static RawWriter w;
    return w;
}

RawWriter& outWriter() {
    static RawWriter w;
    return w;
}

// Decided once: the service manager sets JOURNAL_STREAM before the process starts.
bool stderrIsJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        return stream != nullptr && IsJournalStream(STDERR_FILENO, stream);
    }();
    return journal;
}

void writeLog(std::string_view text, int priority) {
    std::string line = LogPrefix();
    line += text;
    if (line.back() != '\n') {
        line += '\n';
    }
    // A replacement writer gets the line without a journal priority, whatever standard error is.
    if (const auto& w = logWriter()) {
        w(line);
        return;
    }
    if (stderrIsJournal()) {
        line = WithLogPriority(line, priority);
    }
    WriteAll(STDERR_FILENO, line);
}

}  // namespace

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other error ends the write, and the remaining bytes are dropped.
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string LogPrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as "2024/01".
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void Log(std::string_view text) {
    writeLog(text, text.starts_with("[error]") ? logPriorityError : logPriorityInfo);
}

void Fatal(std::string_view text) {
    writeLog(text, logPriorityError);
    // Ends without running destructors or exit handlers, whose objects other threads may still be
    // using; the line has already been handed over unbuffered.
    std::_Exit(1);
}

bool IsJournalStream(int fd, std::string_view journalStream) {
    const auto colon = journalStream.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto dev = ParseDecimal<std::uint64_t>(journalStream.substr(0, colon));
    const auto ino = ParseDecimal<std::uint64_t>(journalStream.substr(colon + 1));
    struct stat st {};
    if (!dev || !ino || ::fstat(fd, &st) != 0) {
        return false;
    }
    // The variable is inherited and may outlive a redirection of the stream, so its presence alone
    // proves nothing; device and inode must both match.
    return st.st_dev == *dev && st.st_ino == *ino;
}

std::string WithLogPriority(std::string_view lines, int priority) {
    const auto tag = fmt::format("<{}>", priority);
    std::string out;
    out.reserve(lines.size() + tag.size());
    // The journal reads the priority at the start of every line it receives.
    while (!lines.empty()) {
        // With priority 3, "a\nb" becomes "<3>a\n<3>b"; a last line without a newline is tagged as
        // well.
        const auto end = lines.find('\n');
        const auto len = end == std::string_view::npos ? lines.size() : end + 1;
        out += tag;
        out += lines.substr(0, len);
        lines.remove_prefix(len);
    }
    return out;
}

void Print(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (const auto& w = outWriter()) {
        w(text);
        return;
    }
    WriteAll(STDOUT_FILENO, text);
}

void SetLogWriter(RawWriter writer) { logWriter() = std::move(writer); }
void SetOutWriter(RawWriter writer) { outWriter() = std::move(writer); }

}  // namespace wexa
