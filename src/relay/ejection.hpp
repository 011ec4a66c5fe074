#pragma once

#include <cstdint>

#include "relay/tally.hpp"
#include "settings/extra_options.hpp"

namespace wexa {

// Passive ejection: a target whose last EJECT_AFTER sends failed leaves its group's rotation
// for EJECT_SECONDS, and the group's packets are shared evenly by the targets that are in. When
// its time is over it counts as in again, and the first packet that lands on it tries it: a
// success takes it back, a failure sends it out for another period. Its state lives in the
// target's tally, with the group's count of targets out in the group's tally (atomics only):
// written by whichever thread learns how a send ended (a reader thread, or the io thread for a
// TCP send that waited), read by the readers without a lock. With EJECT_AFTER unset none of it
// runs. The group's rule is in its tally, set by its relay (SetEjectionRule).

// Failed sends in a row that take a target out of its group's rotation, and for how long.
struct ejectionRule {
    std::uint64_t after = 0;    // 0: off
    std::int64_t periodNs = 0;  // how long an ejected target stays out
};

// The rule of the settings (EJECT_AFTER, EJECT_SECONDS).
ejectionRule EjectionRuleOf(const ExtraOptions& settings);
// Makes rule the group's, for every target that shares the group's tally.
void SetEjectionRule(groupTally& g, const ejectionRule& rule);
// The group's rule in force.
ejectionRule GroupEjectionRule(const groupTally& g);

// The steady clock's time, in ns.
std::int64_t SteadyNowNs();

// True while the target is in its group's rotation.
inline bool inRotation(const targetTally& t) {
    return t.ejectedUntil.load(std::memory_order_relaxed) == 0;
}

// True while the target takes part in the rotation at nowNs: in, or out with its time over (the
// packet that lands on it then asks takesTrial).
inline bool takesPart(const targetTally& t, std::int64_t nowNs) {
    const std::int64_t until = t.ejectedUntil.load(std::memory_order_relaxed);
    return until == 0 || nowNs >= until;
}

// For a target out of the rotation: true when its time out is over at nowNs and this packet
// is the one that tries it again. Of the packets that ask at once, one gets the try; the others
// see it out for another period, which a try that never reports also ends.
bool takesTrial(targetTally& t, const ejectionRule& rule, std::int64_t nowNs);

// How a send to the target ended; the tally's own counters are the senders' business.
// A target that left its group's rotation for good: no longer counted out.
void ejectionForget(targetTally& t);
void ejectionSent(targetTally& t);
void ejectionFailed(targetTally& t, const ejectionRule& rule, std::int64_t nowNs);

// The senders' hooks: one load and a branch while ejection is off.
inline void noteSendOk(targetTally& t) {
    if (t.inGroup->ejectAfter.load(std::memory_order_relaxed) > 0) {
        ejectionSent(t);
    }
}
inline void noteSendFailed(targetTally& t) {
    if (t.inGroup->ejectAfter.load(std::memory_order_relaxed) > 0) {
        ejectionFailed(t, GroupEjectionRule(*t.inGroup), SteadyNowNs());
    }
}

}  // namespace wexa
