/*
 * Counts receive and send errors and keeps the text and time of the last one. Both methods raise
 * their own atomic without the lock, then go through storeLastError, which writes text and time
 * under one lock so that a reader holding it sees a matching pair. An error of either kind
 * replaces the one before.
 */
#include "stats/stats_stats.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>

namespace wexa {

StatsStats* stats = nullptr;

void StatsStats::AddReceiveError(const std::string& text) {
    ReceiveErrors.fetch_add(1, std::memory_order_relaxed);
    storeLastError(text);
}

void StatsStats::AddSendError(const std::string& text) {
    SendErrors.fetch_add(1, std::memory_order_relaxed);
    storeLastError(text);
}

void StatsStats::storeLastError(const std::string& text) {
    // The clock is read under the lock, so the text stored last also has the latest time.
    const std::unique_lock lock{mu};
    LastError = text;
    LastErrorTime = FormatErrorTime(std::chrono::system_clock::now(), zone);
}

std::string FormatErrorTime(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto ms = date::floor<milliseconds>(t);  // cut, not rounded
    seconds offset{0};
    if (zone != nullptr) {
        // The zone's offset at that very instant, so daylight saving is followed.
        offset = zone->get_info(ms).offset;
    }
    const auto local = ms + offset;
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<milliseconds> tod{local - day};
    // The sign is printed on its own, so the parts must be positive: -12600 s gives 210 minutes,
    // shown as -0330.
    const long offsetMinutes = std::labs(static_cast<long>(offset.count())) / 60;
    return fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}{:02}", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
        tod.minutes().count(), tod.seconds().count(), tod.subseconds().count(),
        offset < seconds::zero() ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
}

}  // namespace wexa
