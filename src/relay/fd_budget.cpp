#include "relay/fd_budget.hpp"

#include <algorithm>

namespace wexa {

namespace {

// The reserve kept out of the budget, for the listeners, the API and its connections, UDP
// sends (one short-lived socket per reader thread) and the process's own descriptors, is an
// eighth of the limit, at least 32 and at most 1024 descriptors; API connections may take a
// quarter of it.
fdBudget makeFdBudget(std::int64_t openFiles) {
    const std::int64_t reserve = std::clamp<std::int64_t>(openFiles / 8, 32, 1024);
    const std::int64_t spare = std::max<std::int64_t>(openFiles - reserve, 2);
    fdBudget b;
    b.openFiles = openFiles;
    b.reserve = reserve;
    b.apiConns = reserve / 4;
    b.heldConns = spare / 2;
    b.waitingSends = spare / 2;
    return b;
}

fdBudget current = makeFdBudget(1024);

}  // namespace

fdBudget RaiseOpenFilesLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return makeFdBudget(1024);
    }
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            lim = raised;
        }
    }
    // RLIM_INFINITY, or a limit beyond any count of descriptors that matters here.
    constexpr std::int64_t ample = std::int64_t{1} << 30;
    const auto openFiles = lim.rlim_cur == RLIM_INFINITY
                               ? ample
                               : static_cast<std::int64_t>(std::min<rlim_t>(lim.rlim_cur, ample));
    return makeFdBudget(openFiles);
}

const fdBudget& FdBudgetInForce() { return current; }

void SetFdBudget(const fdBudget& b) { current = b; }

}  // namespace wexa
