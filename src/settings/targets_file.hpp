#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wexa {

// The two target lists of a targets file.
struct targetLists {
    std::vector<std::string> targets;
    std::vector<std::string> mirrorTargets;
    bool operator==(const targetLists&) const = default;
};

// Reads a targets file: lines "targets = udp://10.0.0.2:9000, tcp://10.0.0.3:9000" and
// "mirror_targets = ...", in the settings' syntax; "#" starts a comment, blank lines are
// skipped. Each key at most once; the main list must name a target, and every target must be
// a URL the settings would take. The error says the line: "line 3: unknown key 'mirror'".
Result<targetLists> ParseTargetsFile(std::string_view text);

// The file at path, read and parsed; an error names neither the file nor the setting (the
// caller does).
Result<targetLists> ReadTargetsFile(const std::string& path);

}  // namespace wexa
