/*
 * Process-wide atomic flag, initially false, that SetReady stores and Ready loads.
 */
#include "ops/readiness.hpp"

#include <atomic>

namespace wexa {

namespace {

std::atomic<bool> ready{false};

}  // namespace

bool Ready() { return ready.load(); }

void SetReady(bool r) { ready.store(r); }

}  // namespace wexa
