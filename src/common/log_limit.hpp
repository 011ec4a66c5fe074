#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wexa {

// Holds back repeats of one kind of log line (one error of one target, say): of the lines of one
// second of the steady clock, the first perSecond are written and the rest counted, and the
// first of those kept. TakeHeld then gives one line for what was held back:
// "N more like this: <the first line held back>".
//
// Admit is lock-free while it lets a line through; a line held back takes the limit's own lock
// only when it is the first held since the last TakeHeld. Every limit registers itself at
// construction, so WriteHeldLines finds them all; tallies hold theirs for the process's life.
class LogLimit {
public:
    LogLimit();
    ~LogLimit();
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    // True when the line may be written now (nowSec: steady clock seconds); false when this
    // second already had perSecond lines: then it is counted and, the first time, kept.
    bool Admit(std::string_view line, std::int64_t perSecond, std::int64_t nowSec);

    // The lines a second this limit lets through (LOG_RATE_LIMIT), set by the unit that owns
    // it when it starts; 0, the default, lets every line through.
    void SetRate(std::int64_t perSecond) { rate.store(perSecond, std::memory_order_relaxed); }
    std::int64_t Rate() const { return rate.load(std::memory_order_relaxed); }
    // "N more like this: LINE" for what was held back since the last call, and nothing when
    // nothing was. last: the process ends, so a count whose line is still being kept by another
    // thread comes out without it instead of waiting for the next call.
    std::optional<std::string> TakeHeld(bool last = false);

    // The list of every limit alive, which WriteHeldLines walks.
    struct limitList;
    static std::shared_ptr<limitList> allLimits();

private:
    std::shared_ptr<limitList> book;  // the list this limit is in
    // The second (high bits) and the lines written in it (low bits), changed together.
    std::atomic<std::uint64_t> window{0};
    std::atomic<std::uint64_t> held{0};  // lines held back since the last TakeHeld
    std::atomic<std::int64_t> rate{0};
    std::mutex mu;
    std::string firstHeld;  // guarded by mu
};

// The steady clock's time in whole seconds.
std::int64_t SteadySeconds();

// Logs the summary line of every limit that held lines back; last: at the exit.
void WriteHeldLines(bool last = false);

}  // namespace wexa
