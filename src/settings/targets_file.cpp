/*
 * Parses the text of a targets file into the main and mirror lists. ParseTargetsFile takes one
 * line at a time, strips comment and blanks, splits at the first '=' and hands the value to
 * listOf; each target is then tried with newTargetGroup, so the file accepts just what the
 * settings accept. The first problem ends the parse and no partial lists are returned.
 * ReadTargetsFile only adds the reading.
 */
#include "settings/targets_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "settings/target_group.hpp"

namespace wexa {

namespace {

// With '\r' among the blanks, lines that end in CRLF parse like the others.
constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A comma-separated list; an empty item is an error, as a stray comma is likely a lost target.
Result<std::vector<std::string>> listOf(std::string_view value, std::size_t line) {
    std::vector<std::string> items;
    // A blank value is an empty list, not an error, so "mirror_targets =" is valid.
    if (trimmed(value).empty()) {
        return items;
    }
    std::size_t from = 0;
    while (true) {
        // After a trailing comma `from` equals the length, the rest is empty and the item check
        // rejects it: "a," fails just as "a,,b" does.
        const auto comma = value.find(',', from);
        const auto item = trimmed(value.substr(
            from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (item.empty()) {
            return Error{fmt::format("line {}: empty target in the list", line)};
        }
        items.emplace_back(item);
        if (comma == std::string_view::npos) {
            return items;
        }
        from = comma + 1;
    }
}

}  // namespace

Result<targetLists> ParseTargetsFile(std::string_view text) {
    targetLists lists;
    bool seenMain = false;
    bool seenMirror = false;
    std::size_t line = 0;
    while (!text.empty()) {
        ++line;
        const auto end = text.find('\n');
        std::string_view content = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The comment is cut before anything else is looked at, so a '#' inside a target ends the
        // line there too.
        content = trimmed(content.substr(0, content.find('#')));
        if (content.empty()) {
            continue;
        }
        const auto eq = content.find('=');
        if (eq == std::string_view::npos) {
            return Error{
                fmt::format("line {}: want 'targets = ...' or 'mirror_targets = ...'", line)};
        }
        const auto key = trimmed(content.substr(0, eq));
        bool* seen = nullptr;
        std::vector<std::string>* into = nullptr;
        if (key == "targets") {
            seen = &seenMain;
            into = &lists.targets;
        } else if (key == "mirror_targets") {
            seen = &seenMirror;
            into = &lists.mirrorTargets;
        } else {
            return Error{fmt::format("line {}: unknown key '{}'", line, key)};
        }
        // A flag rather than a look at the list, since a first "mirror_targets =" leaves its list
        // empty and a repeat must still be refused.
        if (*seen) {
            return Error{fmt::format("line {}: '{}' given twice", line, key)};
        }
        *seen = true;
        auto items = listOf(content.substr(eq + 1), line);
        if (!items) {
            return items.error();
        }
        for (const auto& target : *items) {
            // The group is built only to test the target and is then dropped. One target per call
            // ties the error to this line.
            if (auto group = newTargetGroup({target}, 100); !group) {
                return Error{fmt::format("line {}: {}", line, group.error().Text())};
            }
        }
        *into = std::move(*items);
    }
    // Covers both a missing "targets" key and one with a blank value.
    if (lists.targets.empty()) {
        return Error{"no main targets ('targets = ...')"};
    }
    return lists;
}

Result<targetLists> ReadTargetsFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        return Error{fmt::format("cannot open: {}", std::strerror(errno))};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return Error{fmt::format("cannot read: {}", std::strerror(errno))};
    }
    return ParseTargetsFile(text.str());
}

}  // namespace wexa
