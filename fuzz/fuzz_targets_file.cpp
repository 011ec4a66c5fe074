// Targets files: the input is the file's text. A file that parses names at least one main
// target, and its lists written back as a file parse to the same lists; an error says the
// line, or that the main list is missing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "settings/targets_file.hpp"

namespace {

using namespace wexa;  // NOLINT(google-build-using-namespace): a harness of one subsystem

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += out.empty() ? "" : ", ";
        out += item;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};  // NOLINT
    const auto lists = ParseTargetsFile(text);
    if (!lists) {
        const auto& why = lists.error().Text();
        fuzzCheck(why.starts_with("line ") || why == "no main targets ('targets = ...')",
                  "the error says the line or the missing main list");
        return 0;
    }
    fuzzCheck(!lists->targets.empty(), "a good file names a main target");
    const std::string again = "targets = " + joined(lists->targets) +
                              "\nmirror_targets = " + joined(lists->mirrorTargets) + "\n";
    const auto reparsed = ParseTargetsFile(again);
    fuzzCheck(reparsed.has_value() && *reparsed == *lists, "the lists written back read the same");
    return 0;
}
