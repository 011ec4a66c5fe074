#pragma once

// A small option library: a program declares named options, each read from one environment
// variable and any number of command-line flags, with a description and a default or a
// mandatory mark; Parse fills a record from them. A present environment variable wins over
// the flags, a non-empty flag over the default.
//
// Not thread-safe: Parse runs once, at start-up, before other threads exist.

#include <any>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gonf/command_line.hpp"

namespace gonf {

using wexa::Error;
using wexa::MaybeError;
using wexa::Result;

// The kind of a declaration parameter.
using optType = int;
inline constexpr optType optTypeEnv = 0;            // text: the environment variable
inline constexpr optType optTypeCliFlag = 1;        // text: one more flag name
inline constexpr optType optTypeCliFlags = 2;       // list of texts: more flag names
inline constexpr optType optTypeDesc = 3;           // text: the description and help text
inline constexpr optType optTypeDefault = 4;        // any supported value, stored unchanged
inline constexpr optType optTypeMandatoryFlag = 5;  // no payload
inline constexpr optType optAllowEmptyString = 6;   // bool: an empty env text is a value

// One declaration parameter: its kind and a payload of the kind's type.
struct Param {
    optType tp = optTypeEnv;
    std::any payload;
};

Param Env(std::string name);
Param Flag(std::string name);
Param Flags(std::vector<std::string> names);
Param Desc(std::string desc);
Param Mandatory();
Param AllowEmptyString(bool allow);

// The default must have exactly the type of the field it fills (std::int64_t{60}, not 60);
// a string literal is kept as std::string.
template <class T>
Param Default(T value) {
    if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                  std::is_same_v<std::decay_t<T>, char*>) {
        return Param{optTypeDefault, std::any{std::string{value}}};
    } else {
        return Param{optTypeDefault, std::any{std::move(value)}};
    }
}

template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {
    using element = E;
};

// "int8" .. "int64", "uint8" .. "uint64".
std::string integerKindName(bool isSigned, std::size_t size);

// The kind name of a type, used in "only string slices allowed, %s given".
template <class E>
std::string kindName() {
    if constexpr (std::is_same_v<E, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<E>) {
        return integerKindName(std::is_signed_v<E>, sizeof(E));
    } else if constexpr (std::is_floating_point_v<E>) {
        return sizeof(E) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_same_v<E, std::string>) {
        return "string";
    } else if constexpr (isVector<E>::value) {
        return "slice";
    } else if constexpr (std::is_pointer_v<E>) {
        return "ptr";
    } else if constexpr (std::is_class_v<E>) {
        return "struct";
    } else {
        return "invalid";
    }
}

// Integer text: optional "+" or "-", then decimal digits only. The error quotes the text and
// tells invalid syntax from a value out of range.
Result<std::int64_t> parseInt(std::string_view text);
// The same for a list item: invalid gives 0, out of range the nearest limit.
std::int64_t parseIntItem(std::string_view text);
Result<bool> parseBool(std::string_view text);
// Split at every ","; items are not trimmed and empty ones stay.
std::vector<std::string> splitList(std::string_view text);

// Converts the text of a variable or flag to the destination type T.
template <class T>
Result<T> convertStr(std::string_view text) {
    if constexpr (std::is_same_v<T, bool>) {
        return parseBool(text);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return parseInt(text);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        auto v = parseInt(text);
        if (!v) {
            return v.error();
        }
        // No range check: only the low 8 bits count, so 300 gives 44 and -1 gives 255.
        return static_cast<std::uint8_t>(static_cast<std::uint64_t>(*v) & 0xffU);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string{text};
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return splitList(text);
    } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
        std::vector<std::int64_t> out;
        for (const auto& item : splitList(text)) {
            out.push_back(parseIntItem(item));
        }
        return out;
    } else if constexpr (isVector<T>::value) {
        return Error{"only string slices allowed, " + kindName<typename isVector<T>::element>() +
                     " given"};
    } else {
        return Error{"unknown type"};
    }
}

// One declared option. Every field starts empty; only the declaration parameters set them.
struct Option {
    std::string name;
    std::string envName;
    std::vector<std::string> cliFlags;
    std::string desc;
    std::any defVal;
    bool defValSet = false;
    bool isMandatory = false;
    bool allowEmptyString = false;

    // The value from the environment, else from the first non-empty flag; an empty optional
    // when neither gives one.
    template <class T>
    Result<std::optional<T>> getVar() const;
};

// Applies the parameters in order. A payload of the wrong type is a programming error of the
// declaring code and throws std::logic_error.
Option NewOption(std::string key, const std::vector<Param>& params);

template <class R>
class Binding;

// The option table, keyed by option name.
class Config {
public:
    std::map<std::string, Option> options;

    // Parses the command line, then fills *data field by field in table order. data must be a
    // pointer to the record R ("should be pointer", "should be a pointer to a struct" when it is
    // not, or when it is null). The first failing field ends it with "error for <name>: <cause>";
    // fields before it keep their new values.
    template <class D, class R>
    MaybeError Parse(D data, const std::vector<Binding<R>>& fields) const;

    // Registers every flag of the table with the command-line parser (afresh), then runs the
    // parseFlags hook.
    void parseCliFlags() const;

    template <class T>
    Result<T> getVarOrDefault(const std::string& name) const;
};

// The later of two options with one name wins.
Config NewConfig(std::vector<Option> options);

// A record field bound to an option: {"targets", &ConfigT::Targets}. Any field type can be
// bound; types convertStr does not know fail at Parse with its error. An empty name is skipped.
template <class R>
class Binding {
public:
    template <class F>
    Binding(std::string bindingName, F R::*field)
        : name{std::move(bindingName)},
          assign{[field](const Config& cfg, const std::string& optName, R& rec) -> MaybeError {
              auto v = cfg.getVarOrDefault<F>(optName);
              if (!v) {
                  return v.error();
              }
              rec.*field = std::move(*v);
              return std::nullopt;
          }} {}

    std::string name;
    std::function<MaybeError(const Config&, const std::string&, R&)> assign;
};

template <class T>
Result<std::optional<T>> Option::getVar() const {
    if (!envName.empty()) {
        // Present, even with an empty value: the flags are not consulted.
        if (const char* env = std::getenv(envName.c_str()); env != nullptr) {
            auto v = convertStr<T>(env);
            if (!v) {
                return v.error();
            }
            if constexpr (std::is_same_v<T, std::string>) {
                if (v->empty() && !allowEmptyString) {
                    return std::optional<T>{};
                }
            }
            return std::optional<T>{std::move(*v)};
        }
    }
    for (const auto& flagName : cliFlags) {
        const auto it = flags.find(flagName);
        if (it == flags.end() || it->second == nullptr || it->second->empty()) {
            continue;  // an empty flag counts as not given
        }
        auto v = convertStr<T>(*it->second);
        if (!v) {
            return v.error();
        }
        return std::optional<T>{std::move(*v)};
    }
    return std::optional<T>{};
}

template <class T>
Result<T> Config::getVarOrDefault(const std::string& name) const {
    const auto it = options.find(name);
    if (it == options.end()) {
        return Error{"option not found"};
    }
    const Option& opt = it->second;
    auto got = opt.getVar<T>();
    if (!got) {
        return got.error();
    }
    if (got->has_value()) {
        return std::move(**got);
    }
    if (opt.isMandatory) {
        return Error{"missing mandatory config option"};
    }
    if (!opt.defValSet) {
        return Error{"default value not defined"};
    }
    // The default is used as declared, never converted.
    if (const T* def = std::any_cast<T>(&opt.defVal); def != nullptr) {
        return *def;
    }
    return Error{"default value does not have the field's type"};
}

template <class D, class R>
MaybeError Config::Parse(D data, [[maybe_unused]] const std::vector<Binding<R>>& fields) const {
    parseCliFlags();
    if constexpr (!std::is_pointer_v<D>) {
        return Error{"should be pointer"};
    } else {
        using record = std::remove_pointer_t<D>;
        if constexpr (!std::is_class_v<record>) {
            return Error{"should be a pointer to a struct"};
        } else {
            static_assert(std::is_same_v<record, R>, "the bindings belong to another record");
            if (data == nullptr) {
                return Error{"should be a pointer to a struct"};
            }
            for (const auto& field : fields) {
                if (field.name.empty()) {
                    continue;
                }
                if (auto err = field.assign(*this, field.name, *data)) {
                    return Error::Wrap("error for " + field.name, std::move(*err));
                }
            }
            return std::nullopt;
        }
    }
}

}  // namespace gonf
