#pragma once

#include <chrono>

namespace wexa::testing {

// How long a test waits for something it caused itself (a packet, a log line, a figure, an
// exit): long enough for a sanitizer build on a machine busy with other builds. Every wait
// returns as soon as what it waits for has happened, so the figure costs nothing when things go
// right; it only ends a test that would otherwise hang. What a test asserts never depends on it.
inline constexpr std::chrono::milliseconds waitLimit = std::chrono::seconds{30};

}  // namespace wexa::testing
