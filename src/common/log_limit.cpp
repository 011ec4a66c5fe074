#include "common/log_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/log.hpp"

namespace wexa {

namespace {

constexpr int countBits = 24;
constexpr std::uint64_t countMask = (std::uint64_t{1} << countBits) - 1;

}  // namespace

// Every LogLimit alive; changed when one is made or destroyed, never per line.
struct LogLimit::limitList {
    std::mutex mu;
    std::vector<LogLimit*> limits;  // guarded by mu
};

// Each limit holds the list too: the process-wide tallies, and their limits, are destroyed
// after main returns, possibly after this function's own object.
std::shared_ptr<LogLimit::limitList> LogLimit::allLimits() {
    static const auto list = std::make_shared<limitList>();
    return list;
}

LogLimit::LogLimit() : book{allLimits()} {
    const std::lock_guard lock{book->mu};
    book->limits.push_back(this);
}

LogLimit::~LogLimit() {
    const std::lock_guard lock{book->mu};
    std::erase(book->limits, this);
}

bool LogLimit::Admit(std::string_view line, std::int64_t perSecond, std::int64_t nowSec) {
    const auto second = static_cast<std::uint64_t>(std::max<std::int64_t>(nowSec, 0));
    const auto most = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(perSecond, 0, static_cast<std::int64_t>(countMask)));
    std::uint64_t now = window.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next = 0;
        if (now >> countBits != second) {
            next = (second << countBits) | 1U;  // a new second: this is its first line
        } else if ((now & countMask) < most) {
            next = now + 1;
        } else {
            break;  // this second's lines are used up
        }
        if (window.compare_exchange_weak(now, next, std::memory_order_relaxed)) {
            return true;
        }
    }
    if (held.fetch_add(1, std::memory_order_relaxed) == 0) {
        const std::lock_guard lock{mu};
        firstHeld.assign(line);
    }
    return false;
}

std::optional<std::string> LogLimit::TakeHeld(bool last) {
    const std::lock_guard lock{mu};
    const auto n = held.exchange(0, std::memory_order_relaxed);
    if (n == 0) {
        return std::nullopt;
    }
    if (firstHeld.empty()) {
        // The thread that held the first line has not kept it yet.
        if (last) {
            return fmt::format("{} more lines held back", n);
        }
        held.fetch_add(n, std::memory_order_relaxed);
        return std::nullopt;
    }
    auto text = fmt::format("{} more like this: {}", n, firstHeld);
    firstHeld.clear();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void WriteHeldLines(bool last) {
    std::vector<std::string> lines;
    {
        const auto all = LogLimit::allLimits();
        const std::lock_guard lock{all->mu};
        for (auto* limit : all->limits) {
            if (auto line = limit->TakeHeld(last)) {
                lines.push_back(std::move(*line));
            }
        }
    }
    for (const auto& line : lines) {
        Log(line);
    }
}

}  // namespace wexa
