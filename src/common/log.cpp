#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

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

}  // namespace

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string LogPrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void Log(std::string_view text) {
    std::string line = LogPrefix();
    line += text;
    if (line.back() != '\n') {
        line += '\n';
    }
    if (const auto& w = logWriter()) {
        w(line);
        return;
    }
    WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
    Log(text);
    std::_Exit(1);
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
