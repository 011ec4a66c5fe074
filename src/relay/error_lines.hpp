#pragma once

#include <cstdint>
#include <string_view>

#include "common/log_limit.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

// Error lines under LOG_RATE_LIMIT: every error is still counted and stored as the last error;
// only its line may be held back, and what was held back is summed up once a second.

// Whether the error line of this kind may go to the log now; always while its limit is off (a
// rate of 0), which costs one load and a branch.
inline bool errorLineGoesOut(LogLimit& limit, std::string_view line) {
    const auto perSecond = limit.Rate();
    return perSecond <= 0 || limit.Admit(line, perSecond, SteadySeconds());
}

// With a limit (perSecond above 0), writes the lines held back once a second, from a timer on
// ioc, even when no further error comes; the exit writes the rest (WriteHeldLines(true)).
void StartHeldLinesWriter(boost::asio::io_context& ioc, std::int64_t perSecond);

}  // namespace wexa
