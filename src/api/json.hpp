#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace date {
class time_zone;
}

namespace wexa {

// Builds one JSON document the way the API shows its records: members in the order they are
// written, HTML-safe strings, floats in their shortest exact form. With an indent width of 0
// the document is compact; otherwise every member and element stands on its own line, indented
// by that many blanks per level, and empty objects and arrays read {} and [].
//
// The caller writes a well-formed sequence (a key before each member's value); the first value
// that cannot be encoded (a float that is not finite) makes finish() return that error. One
// writer per document, not thread-safe.
class jsonWriter {
public:
    explicit jsonWriter(int indentWidth = 0) : indent{indentWidth} {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The key of the next member of the current object.
    void key(std::string_view name);

    void str(std::string_view text);
    void integer(std::int64_t v);
    void uinteger(std::uint64_t v);
    void number(double v);
    void boolean(bool v);
    void null();
    // The same by the value's type; member writes the key first.
    void value(std::string_view text) { str(text); }
    void value(const char* text) { str(text); }  // not the bool overload
    void value(bool v) { boolean(v); }
    void value(double v) { number(v); }
    template <std::signed_integral T>
    void value(T v) {
        integer(v);
    }
    template <std::unsigned_integral T>
    void value(T v) {
        uinteger(v);
    }
    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    // The document (no newline after it), or the first encoding error.
    Result<std::string> finish() &&;

private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newline(std::size_t level);

    std::string out;
    std::vector<bool> levelHasMembers;  // one entry per open object or array
    bool afterKey = false;
    int indent;
    MaybeError err;
};

// Appends text as a JSON string: quotes, \" and \\, \n \r \t, other control characters as
// \u00XX, <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and every byte
// that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Appends a finite float in the shortest form that reads back to the same value: plain
// decimal from 1e-6 up to below 1e21, with an exponent outside (1e-7, 1e+21). Returns false,
// appending nothing, for NaN and the infinities.
bool appendJsonFloat(std::string& out, double v);

// The encoder's text for a float it cannot write: "json: unsupported value: NaN" (+Inf, -Inf).
std::string unsupportedFloatText(double v);

// Helpers for the members the API's records hold.
void writeStringList(jsonWriter& w, const std::vector<std::string>& items);
void writeIntList(jsonWriter& w, const std::vector<std::int64_t>& items);
// Keys as decimal texts, sorted as texts ("1024" before "128").
void writeSizeMap(jsonWriter& w, const std::map<std::uint32_t, std::uint64_t>& m);
void writeStringMap(jsonWriter& w, const std::map<std::string, std::string>& m);
// A time zone has no public members: {}; null when not set.
void writeZone(jsonWriter& w, const date::time_zone* zone);

}  // namespace wexa
