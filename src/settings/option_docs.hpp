#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wexa {

// What the README, the man page and the packaged default file say of an option beyond its -h
// text. The option-docs tool renders it (scripts/option-docs.sh).
struct optionDocs {
    // A phrase that starts in lower case; `code` in backticks is the only markup.
    std::string meaning{};
    // Said after the default's value: "off" makes "0 (off)", "all addresses" "empty (all
    // addresses)".
    std::string defaultNote{};
    // The man page's name for the value (SECONDS, ADDR); empty: by type (N, BOOL, TEXT, LIST).
    std::string arg{};
    // Where the option's type and bounds do not say it.
    std::string range{};
};

// The docs of the core options (settings/config's table), keyed by option name, in the order
// the docs list them. Their -h descriptions are terse and fixed, so the docs say more here.
const std::vector<std::pair<std::string, optionDocs>>& coreOptionDocs();

// One option as the docs show it.
struct documentedOption {
    std::string name;
    std::string env;
    std::string flag;
    std::string arg;
    bool mandatory = false;
    std::string defaultValue;  // as an environment file writes it: "8651", "", "off"
    std::string defaultText;  // for a reader: "0 (off)", "empty (all addresses)", "none, mandatory"
    std::string range;        // "1 to 16", "at least 1", "on or off"; "" when none is checked
    std::string meaning;
};

// The core options in coreOptionDocs' order: an error names a core option without docs, or
// docs of no core option.
Result<std::vector<documentedOption>> CoreOptionsDocumented();

// The opt-in options (settings/extra_options), in their table's order.
std::vector<documentedOption> ExtraOptionsDocumented();

}  // namespace wexa
