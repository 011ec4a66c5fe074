#pragma once

#include <string>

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

}  // namespace wexa
