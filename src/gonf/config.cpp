/*
 * Builds the option table and converts the text of single values. NewOption folds a parameter list
 * into one Option, NewConfig files the options by name, and parseCliFlags registers their flags
 * and runs the parser, which has to happen before values are looked up. Text that does not convert
 * comes back as an Error, while a wrongly typed declaration throws.
 */
#include "gonf/config.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace gonf {

namespace {

enum class intStatus { ok, syntax, range };

struct intParsed {
    std::int64_t value = 0;  // the nearest limit when out of range
    intStatus status = intStatus::ok;
};

// Checks the whole text before adding anything up, so bad syntax wins over a range error: twenty
// nines followed by "x" is a syntax error. A sign with no digits is one too.
intParsed parseIntText(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return {0, intStatus::syntax};
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return {0, intStatus::syntax};
        }
    }
    // The magnitude of the limit: 2^63 for negative numbers, 2^63 - 1 otherwise.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63U
                                         : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t acc = 0;
    for (const char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Same test as acc * 10 + d > limit, without the overflow. For a positive number with acc
        // at 922337203685477580, a next digit of 7 still fits, while 8 lowers the right side to
        // 922337203685477579 and is out of range.
        if (acc > (limit - d) / 10) {
            return {negative ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max(),
                    intStatus::range};
        }
        acc = acc * 10 + d;
    }
    if (negative) {
        // acc <= 2^63; 0 - acc in unsigned arithmetic is the two's complement bit pattern.
        return {static_cast<std::int64_t>(0 - acc), intStatus::ok};
    }
    return {static_cast<std::int64_t>(acc), intStatus::ok};
}

// The type must match exactly, as any_cast converts nothing. The reference points into p's
// payload, so it must not outlive p.
template <class T>
const T& payloadAs(const Param& p) {
    const T* v = std::any_cast<T>(&p.payload);
    if (v == nullptr) {
        throw std::logic_error{fmt::format("gonf: parameter of kind {} has a payload of type {}",
                                           p.tp, p.payload.type().name())};
    }
    return *v;
}

}  // namespace

Param Env(std::string name) { return Param{optTypeEnv, std::move(name)}; }
Param Flag(std::string name) { return Param{optTypeCliFlag, std::move(name)}; }
Param Flags(std::vector<std::string> names) { return Param{optTypeCliFlags, std::move(names)}; }
Param Desc(std::string desc) { return Param{optTypeDesc, std::move(desc)}; }
Param Mandatory() { return Param{optTypeMandatoryFlag, {}}; }
Param AllowEmptyString(bool allow) { return Param{optAllowEmptyString, allow}; }

std::string integerKindName(bool isSigned, std::size_t size) {
    return fmt::format("{}int{}", isSigned ? "" : "u", size * 8);
}

Result<std::int64_t> parseInt(std::string_view text) {
    const intParsed p = parseIntText(text);
    switch (p.status) {
        case intStatus::syntax:
            return Error{fmt::format("parsing {:?}: invalid syntax", text)};
        case intStatus::range:
            return Error{fmt::format("parsing {:?}: value out of range", text)};
        case intStatus::ok:
            break;
    }
    return p.value;
}

// Never fails, so one bad item does not reject its list: "1,x,,3" ends up as 1, 0, 0, 3.
std::int64_t parseIntItem(std::string_view text) {
    const intParsed p = parseIntText(text);
    return p.status == intStatus::syntax ? 0 : p.value;
}

// The match is exact and case-sensitive: "true", "Yes" and the empty text are errors, so a bool
// variable that is set but empty fails instead of falling back to the default.
Result<bool> parseBool(std::string_view text) {
    if (text == "1" || text == "yes" || text == "on") {
        return true;
    }
    if (text == "0" || text == "no" || text == "off") {
        return false;
    }
    return Error{R"(bool env var should be "1" or "0")"};
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
        const auto comma = text.find(',');
        // With no comma left, comma is npos and substr takes the rest. The empty text therefore
        // gives one empty item, and "a," gives "a" and "".
        items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return items;
        }
        text.remove_prefix(comma + 1);
    }
}

// A repeated parameter replaces the earlier one, except for flag names, which add up in
// declaration order; getVar tries them in that order.
Option NewOption(std::string key, const std::vector<Param>& params) {
    Option opt;
    opt.name = std::move(key);
    for (const auto& p : params) {
        switch (p.tp) {
            case optTypeEnv:
                opt.envName = payloadAs<std::string>(p);
                break;
            case optTypeCliFlag:
                opt.cliFlags.push_back(payloadAs<std::string>(p));
                break;
            case optTypeCliFlags: {
                const auto& names = payloadAs<std::vector<std::string>>(p);
                opt.cliFlags.insert(opt.cliFlags.end(), names.begin(), names.end());
                break;
            }
            case optTypeDesc:
                opt.desc = payloadAs<std::string>(p);
                break;
            case optTypeDefault:
                // Stored without a type check, since the field's type is not known here;
                // getVarOrDefault compares the two when the default is needed.
                opt.defVal = p.payload;
                opt.defValSet = true;
                break;
            case optTypeMandatoryFlag:
                opt.isMandatory = true;
                break;
            case optAllowEmptyString:
                opt.allowEmptyString = payloadAs<bool>(p);
                break;
            default:
                break;  // unknown kinds are ignored
        }
    }
    return opt;
}

Config NewConfig(std::vector<Option> options) {
    Config cfg;
    for (auto& opt : options) {
        // The key is a copy, so the option still carries its own name when it is moved into the
        // table.
        std::string name = opt.name;
        cfg.options.insert_or_assign(std::move(name), std::move(opt));
    }
    return cfg;
}

void Config::parseCliFlags() const {
    // A fresh registration each time, so that a second Parse (tests) does not trip over the
    // flags of the first.
    resetCommandLine();
    for (const auto& [name, opt] : options) {
        for (const auto& flagName : opt.cliFlags) {
            // The pointer leads to the parser's own storage, still empty at this point, and getVar
            // reads through it later. A flag name used twice in the table makes registerFlag
            // throw.
            flags[flagName] = registerFlag(flagName, opt.desc);
        }
    }
    // Runs last because the parser refuses a flag that is not yet registered.
    parseFlags();
}

}  // namespace gonf
