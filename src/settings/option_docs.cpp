/*
 * Builds the records that option documentation is rendered from, one function for the core options
 * and one for the opt-in ones. Names, flags and defaults come from the live option definitions,
 * the prose from optionDocs, and describe() merges the two into a documentedOption. The core prose
 * is a list kept by hand here, so it is checked against the table in both directions and a
 * mismatch comes back as an Error. The opt-in prose sits in the option rows themselves and is
 * matched to the options by position.
 */
#include "settings/option_docs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <any>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>

#include "gonf/config.hpp"
#include "settings/config.hpp"
#include "settings/extra_options.hpp"

namespace wexa {

const std::vector<std::pair<std::string, optionDocs>>& coreOptionDocs() {
    // A vector of pairs rather than a map, because its order becomes the order of the output. A
    // name entered twice gets past this initializer and is caught in CoreOptionsDocumented.
    static const std::vector<std::pair<std::string, optionDocs>> docs{
        {"targets",
         {.meaning = "comma-separated main targets, `udp://host:port` or `tcp://host:port`",
          .arg = "LIST"}},
        {"mirror_targets",
         {.meaning = "comma-separated mirror targets; every packet also goes to one of them"}},
        {"tcp_ports",
         {.meaning = "comma-separated TCP ports to listen on (first entry 0: no TCP listener)",
          .arg = "PORTS"}},
        {"udp_ports",
         {.meaning = "comma-separated UDP ports to listen on (first entry 0 or below: no UDP "
                     "listener)",
          .arg = "PORTS"}},
        {"api_ip",
         {.meaning = "address of the HTTP API", .defaultNote = "all addresses", .arg = "ADDR"}},
        {"api_port", {.meaning = "port of the HTTP API", .arg = "PORT"}},
        {"fake_ip",
         {.meaning = "(for debugging) IPv4 address written into every header instead of the "
                     "sender's",
          .arg = "ADDR"}},
        {"verbose",
         {.meaning = "verbose output on standard output; can be switched while running"}},
        {"debug",
         {.meaning = "comma-separated debug modules: `udp` (trace of the UDP listener), `tcp`, "
                     "`all` (every module)",
          .arg = "MODULES"}},
        {"timezone",
         {.meaning = "time zone (IANA name, `UTC`, `Local`) of the times in `/stats`",
          .arg = "ZONE"}},
        {"indicator",
         {.meaning = "print a character per packet: `u` (UDP send), `t` (TCP send), `e` (TCP "
                     "write failed)"}},
        {"tcp_read_timeout",
         {.meaning = "seconds a TCP connection may take to deliver its packet; can be changed "
                     "while running",
          .arg = "SECONDS"}},
    };
    return docs;
}

namespace {

// A value as an environment file would set it.
std::string valueText(const std::any& v) {
    // The pointer form of any_cast gives null on a mismatch instead of throwing, so the types can
    // be tried in turn. The match is exact: a default held as a plain int or a const char* fits
    // none of them and ends in the logic_error below.
    if (const auto* i = std::any_cast<std::int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (const auto* b = std::any_cast<bool>(&v)) {
        return *b ? "on" : "off";
    }
    if (const auto* s = std::any_cast<std::string>(&v)) {
        return *s;
    }
    // An empty list gives "", which describe() then words as "empty".
    if (const auto* list = std::any_cast<std::vector<std::string>>(&v)) {
        return fmt::format("{}", fmt::join(*list, ","));
    }
    if (const auto* list = std::any_cast<std::vector<std::int64_t>>(&v)) {
        return fmt::format("{}", fmt::join(*list, ","));
    }
    throw std::logic_error{"an option's default of a type the docs cannot show"};
}

std::string argByType(const std::any& v) {
    if (v.type() == typeid(std::int64_t)) {
        return "N";
    }
    if (v.type() == typeid(bool)) {
        return "BOOL";
    }
    if (v.type() == typeid(std::string)) {
        return "TEXT";
    }
    // Both list types end here, and so would a type that valueText cannot show; for such an option
    // describe() still throws, unless it is mandatory.
    return "LIST";
}

std::string rangeText(std::int64_t least, std::int64_t most) {
    // The largest int64 is the initial value of a row's upper bound, so it is read as no upper
    // bound: 1 with it gives "at least 1", 1 with 16 gives "1 to 16".
    if (most == std::numeric_limits<std::int64_t>::max()) {
        return fmt::format("at least {}", least);
    }
    return fmt::format("{} to {}", least, most);
}

// numbers: the range an opt-in whole number is checked against; "" for other options.
documentedOption describe(const gonf::Option& opt, const optionDocs& docs,
                          const std::string& numbers) {
    documentedOption d;
    d.name = opt.name;
    d.env = opt.envName;
    d.flag = opt.cliFlags.empty() ? "" : opt.cliFlags.front();
    d.arg = docs.arg.empty() ? argByType(opt.defVal) : docs.arg;
    d.mandatory = opt.isMandatory;
    // A mandatory option's defVal is not turned into text: defaultValue stays empty and a
    // defaultNote is ignored.
    if (d.mandatory) {
        d.defaultText = "none, mandatory";
    } else {
        d.defaultValue = valueText(opt.defVal);
        // The note goes into the reader's text only, so defaultValue stays usable in an
        // environment file: 0 with the note "off" gives "0" there and "0 (off)" here.
        d.defaultText = d.defaultValue.empty() ? "empty" : d.defaultValue;
        if (!docs.defaultNote.empty()) {
            d.defaultText += " (" + docs.defaultNote + ")";
        }
    }
    // Hand-written range text wins over anything derived from the type or the bounds.
    if (!docs.range.empty()) {
        d.range = docs.range;
    } else if (opt.defVal.type() == typeid(bool)) {
        d.range = "on or off";
    } else {
        d.range = numbers;
    }
    d.meaning = docs.meaning;
    return d;
}

}  // namespace

Result<std::vector<documentedOption>> CoreOptionsDocumented() {
    const auto table = optionTable();
    std::set<std::string> optIn;
    // The table holds core and opt-in options together; the row names are what tells them apart
    // below.
    for (const auto& row : extraOptionRows()) {
        optIn.insert(row.name);
    }
    std::set<std::string> seen;
    std::vector<documentedOption> out;
    for (const auto& [name, docs] : coreOptionDocs()) {
        const auto it = table.options.find(name);
        if (it == table.options.end() || optIn.contains(name)) {
            return Error{fmt::format("the docs of {} name no core option", name)};
        }
        if (!seen.insert(name).second) {
            return Error{fmt::format("the docs of {} are there twice", name)};
        }
        out.push_back(describe(it->second, docs, ""));
    }
    // The reverse check: the loop above finds docs without an option, this one finds an option
    // without docs, such as one newly added to the table.
    for (const auto& [name, opt] : table.options) {
        if (!optIn.contains(name) && !seen.contains(name)) {
            return Error{fmt::format("the core option {} has no docs", name)};
        }
    }
    return out;
}

std::vector<documentedOption> ExtraOptionsDocumented() {
    const auto& rows = extraOptionRows();
    const auto options = extraOptionList();
    std::vector<documentedOption> out;
    // Row i and option i must be the same option. A shorter option list makes at() throw, but a
    // different order would go unnoticed and pair prose with the wrong flag.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows.at(i);
        const bool whole = std::holds_alternative<std::int64_t ExtraOptions::*>(row.field);
        out.push_back(
            describe(options.at(i), row.docs, whole ? rangeText(row.least, row.most) : ""));
    }
    return out;
}

}  // namespace wexa
