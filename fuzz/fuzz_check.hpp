#pragma once

#include <cstdlib>
#include <string_view>

#include "common/log.hpp"

namespace wexa {

// An invariant of a fuzz target: when it does not hold, one log line and abort(), so that
// libFuzzer keeps the input as a crash.
inline void fuzzCheck(bool ok, std::string_view what) {
    if (!ok) {
        Logf("fuzz: invariant broken: {}", what);
        std::abort();
    }
}

}  // namespace wexa
