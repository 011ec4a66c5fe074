#include "relay/ejection.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"

namespace wexa {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// ejectedUntil is even while a target is out and odd while one packet tries it again; never 0.
std::int64_t outUntil(std::int64_t nowNs, const ejectionRule& rule) {
    const std::int64_t until = std::max<std::int64_t>(nowNs + rule.periodNs, 2);
    return until - until % 2;
}

}  // namespace

void SetEjectionRule(groupTally& g, const ejectionRule& rule) {
    g.ejectPeriodNs.store(rule.periodNs, relaxed);
    g.ejectAfter.store(rule.after, relaxed);
}

ejectionRule EjectionRuleOf(const ExtraOptions& settings) {
    return {static_cast<std::uint64_t>(std::max<std::int64_t>(settings.EjectAfter, 0)),
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::seconds{settings.EjectSeconds})
                .count()};
}

ejectionRule GroupEjectionRule(const groupTally& g) {
    return {g.ejectAfter.load(relaxed), g.ejectPeriodNs.load(relaxed)};
}

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool takesTrial(targetTally& t, const ejectionRule& rule, std::int64_t nowNs) {
    std::int64_t until = t.ejectedUntil.load(relaxed);
    if (until == 0) {
        return true;
    }
    if (nowNs < until) {
        return false;
    }
    return t.ejectedUntil.compare_exchange_strong(until, outUntil(nowNs, rule) + 1);
}

void ejectionSent(targetTally& t) {
    if (t.failedInRow.load(relaxed) != 0) {
        t.failedInRow.store(0, relaxed);
    }
    if (t.ejectedUntil.load(relaxed) != 0 && t.ejectedUntil.exchange(0) != 0) {
        t.inGroup->ejected.fetch_sub(1, relaxed);
        Logf("target '{}' of the {} group is back", t.url, t.group);
    }
}

void ejectionForget(targetTally& t) {
    if (t.ejectedUntil.exchange(0) != 0) {
        t.inGroup->ejected.fetch_sub(1, relaxed);
    }
}

void ejectionFailed(targetTally& t, const ejectionRule& rule, std::int64_t nowNs) {
    const std::uint64_t inRow = t.failedInRow.fetch_add(1, relaxed) + 1;
    if (rule.after == 0 || inRow < rule.after) {
        return;
    }
    // In the rotation, or on trial: out now. Already out: a send begun before it left (or
    // one that goes to it because the whole group is out) changes nothing.
    std::int64_t until = t.ejectedUntil.load(relaxed);
    do {
        if (until != 0 && until % 2 == 0) {
            return;
        }
    } while (!t.ejectedUntil.compare_exchange_weak(until, outUntil(nowNs, rule)));
    if (until == 0) {  // a target whose try failed was counted out already
        t.inGroup->ejected.fetch_add(1, relaxed);
    }
    t.ejections.fetch_add(1, relaxed);
    Logf("target '{}' of the {} group ejected for {} s after {} failed sends", t.url, t.group,
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds{rule.periodNs})
             .count(),
         inRow);
}

}  // namespace wexa
