#pragma once

// The debug print gates. Each checks its switch first and formats nothing when it is closed,
// since they sit on the per-packet path. A line holds the items formatted with "{}" (texts
// unchanged), separated by single blanks, ended with a newline, and is written whole.
//
// deb:  standard output, when verbose is on.
// debm: the process log, when verbose is on or DEBUG enabled the module; "all" in DEBUG opens
//       every module's gate (udp and tcp), as an operator listing it would expect.
// debu: debm for the udp module.
//
// Safe from any thread: verbose is one atomic load, the module set is immutable after Init.
// Before the settings are published (config null) every gate is closed.

#include <fmt/format.h>

#include <iterator>
#include <string>

#include "common/log.hpp"
#include "settings/config.hpp"

namespace wexa {

template <class... Items>
std::string debLine(const Items&... items) {
    std::string line;
    ((fmt::format_to(std::back_inserter(line), "{}", items), line += ' '), ...);
    if (line.empty()) {
        return "\n";
    }
    line.back() = '\n';
    return line;
}

template <class... Items>
void deb(const Items&... items) {
    const ConfigT* c = config;
    if (c == nullptr || !c->IsVerbose()) {
        return;
    }
    Print(debLine(items...));
}

template <class... Items>
void debm(debModuleId module, const Items&... items) {
    const ConfigT* c = config;
    if (c == nullptr || (!c->IsVerbose() && !c->shouldLog(module))) {
        return;
    }
    Log(debLine(items...));
}

template <class... Items>
void debu(const Items&... items) {
    debm(debUdp, items...);
}

}  // namespace wexa
