#pragma once

#include <string>

#include "api/router.hpp"
#include "common/error.hpp"

namespace wexa {

struct Stats;

// The statistics handler bound to root (which outlives it), for any method: refreshes the
// uptime, the memory figures and the settings snapshot, and answers with the whole root as
// indented JSON, or with a 500 problem when it cannot be encoded. Takes the counters' lock
// shared, the pool statistics' lock shared and the runtime record's lock exclusively, in
// that order, and releases them before the document leaves the process.
apiHandler GetStatsHandler(Stats& root);

// The statistics document, four blanks per level, no newline at the end. The caller holds
// the three locks.
Result<std::string> encodeStatsDocument(const Stats& root);

}  // namespace wexa
