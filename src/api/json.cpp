/*
 * Builds JSON text by appending to a single string, with no tree in between. The begin, key and
 * value calls of the writer first go through beforeValue(), which works out from the stack of open
 * levels and the afterKey flag whether a comma and a line break are due. Escaping and float
 * formatting are free functions without access to the writer's state, so they also work alone. A
 * float that cannot be written does not interrupt the sequence: the writer keeps the first such
 * error and finish() returns it in place of the text.
 */
#include "api/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace wexa {

namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first byte does not
// start one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or a
// sequence cut short). Each bad byte is then replaced on its own.
std::size_t utf8SequenceLength(std::string_view s, char32_t& rune) {
    // s must hold at least one byte, as b(0) is read unchecked. The cast matters where char is
    // signed: 0xC3 would otherwise compare as a negative number.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The length test comes first, so a sequence cut short by the end of the text fails here
    // instead of being read past its end.
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    const unsigned b0 = b(0);
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which take one
    // byte. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) {
            return 0;
        }
        rune = ((b0 & 0x1FU) << 6) | (b(1) & 0x3FU);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (!cont(1, lo, hi) || !cont(2)) {
            return 0;
        }
        rune = ((b0 & 0x0FU) << 12) | ((b(1) & 0x3FU) << 6) | (b(2) & 0x3FU);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // After 0xF0, a second byte below 0x90 would spell a value under U+10000, which fits in
        // three bytes.
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        if (!cont(1, lo, hi) || !cont(2) || !cont(3)) {
            return 0;
        }
        rune =
            ((b0 & 0x07U) << 18) | ((b(1) & 0x3FU) << 12) | ((b(2) & 0x3FU) << 6) | (b(3) & 0x3FU);
        return 4;
    }
    return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += hexDigits[(code >> static_cast<unsigned>(shift)) & 0xFU];
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    // JSON requires escapes only below 0x20, so 0x7F goes out as it is.
                    if (c < 0x20) {
                        appendUnicodeEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t rune = 0;
        const std::size_t n = utf8SequenceLength(text.substr(i), rune);
        if (n == 0) {
            out += "\\ufffd";
            // Skips one byte, not the length the lead byte promised, so that a valid character
            // right after it is not swallowed.
            ++i;
            continue;
        }
        if (rune == U'\u2028' || rune == U'\u2029') {
            // Valid JSON, but they end a line in JavaScript.
            appendUnicodeEscape(out, static_cast<unsigned>(rune));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

bool appendJsonFloat(std::string& out, double v) {
    if (!std::isfinite(v)) {
        return false;
    }
    // The shortest digits that read back exactly, as d.ddde±xx.
    std::array<char, 64> buf{};
    // The longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer
    // cannot be too small and the error code needs no check.
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci{buf.data(), static_cast<std::size_t>(res.ptr - buf.data())};
    const double magnitude = std::fabs(v);
    // Zero lies below 1e-6 too, but has to take the plain form and read 0.
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        // A negative exponent loses its leading zero: 1e-07 reads 1e-7.
        const auto e = sci.find('e');
        // Keeps everything up to and including the exponent's sign; to_chars writes at least two
        // exponent digits after it.
        out.append(sci.substr(0, e + 2));
        auto exponent = sci.substr(e + 2);
        if (sci[e + 1] == '-' && exponent.size() > 1 && exponent[0] == '0') {
            exponent.remove_prefix(1);
        }
        out.append(exponent);
        return true;
    }
    // The same digits in plain decimal. (to_chars' own fixed form would print the exact
    // value of a large double, 999999999999999868928, rather than its shortest digits.)
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Splits the text into bare digits and an exponent: 1234.5 arrives as 1.2345e+03 and gives
    // "12345" and 3.
    const auto e = sci.find('e');
    std::string digits{sci.substr(0, e)};
    std::erase(digits, '.');
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    // Three cases follow. 0.00012 has digits "12" and point -3: "0.", three zeros, "12". 1500 has
    // "15" and point 4: two zeros are added. 1234.5 has point 4 of 5 digits: the decimal point
    // goes inside.
    const int point = exponent + 1;  // digits before the decimal point
    const auto n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return true;
}

// Meant for values appendJsonFloat() refused; a finite v would be named NaN as well.
std::string unsupportedFloatText(double v) {
    const char* text = "NaN";
    if (std::isinf(v)) {
        text = v > 0 ? "+Inf" : "-Inf";
    }
    return std::string{"json: unsupported value: "} + text;
}

void jsonWriter::newline(std::size_t level) {
    if (indent <= 0) {
        return;
    }
    out += '\n';
    out.append(level * static_cast<std::size_t>(indent), ' ');
}

// Runs before each key, each value and each opening bracket. A value right after its key gets no
// separator, since key() already placed the comma and line break for the whole member. Without
// that flag, an object would read {"a":,1}.
void jsonWriter::beforeValue() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (levelHasMembers.empty()) {
        return;  // the top-level value
    }
    if (levelHasMembers.back()) {
        out += ',';
    }
    // Set after the comma test, so the first member gets no comma and later ones do. The current
    // level is on the stack already: with indent 2 and two open levels, the member starts after
    // four blanks.
    levelHasMembers.back() = true;
    newline(levelHasMembers.size());
}

void jsonWriter::key(std::string_view name) {
    beforeValue();
    appendJsonString(out, name);
    out += indent > 0 ? ": " : ":";
    afterKey = true;
}

// The separator belongs to the parent level, so it is written before the new level is pushed.
void jsonWriter::open(char bracket) {
    beforeValue();
    out += bracket;
    levelHasMembers.push_back(false);
}

// Needs an open level, as back() on an empty stack is undefined. The bracket is not matched
// against the one that opened the level. Popping before newline() lines the closing bracket up
// with the line that opened it.
void jsonWriter::close(char bracket) {
    const bool hadMembers = levelHasMembers.back();
    levelHasMembers.pop_back();
    if (hadMembers) {
        newline(levelHasMembers.size());
    }
    out += bracket;
}

void jsonWriter::beginObject() { open('{'); }
void jsonWriter::endObject() { close('}'); }
void jsonWriter::beginArray() { open('['); }
void jsonWriter::endArray() { close(']'); }

void jsonWriter::str(std::string_view text) {
    beforeValue();
    appendJsonString(out, text);
}

void jsonWriter::integer(std::int64_t v) {
    beforeValue();
    out += std::to_string(v);
}

void jsonWriter::uinteger(std::uint64_t v) {
    beforeValue();
    out += std::to_string(v);
}

// After a refused float the text lacks a value, but finish() then returns the error and never that
// text. Later errors do not replace the first.
void jsonWriter::number(double v) {
    beforeValue();
    if (!appendJsonFloat(out, v) && !err) {
        err = Error{unsupportedFloatText(v)};
    }
}

void jsonWriter::boolean(bool v) {
    beforeValue();
    out += v ? "true" : "false";
}

void jsonWriter::null() {
    beforeValue();
    out += "null";
}

// Callable only on an rvalue, because the text is moved out and the writer is spent afterwards.
Result<std::string> jsonWriter::finish() && {
    if (err) {
        return *err;
    }
    return std::move(out);
}

void writeStringList(jsonWriter& w, const std::vector<std::string>& items) {
    w.beginArray();
    for (const auto& item : items) {
        w.str(item);
    }
    w.endArray();
}

void writeIntList(jsonWriter& w, const std::vector<std::int64_t>& items) {
    w.beginArray();
    for (const auto item : items) {
        w.integer(item);
    }
    w.endArray();
}

// The map iterates in numeric order, so the keys are turned into text and sorted again. They are
// unique, so the count never decides the order.
void writeSizeMap(jsonWriter& w, const std::map<std::uint32_t, std::uint64_t>& m) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    entries.reserve(m.size());
    for (const auto& [size, count] : m) {
        entries.emplace_back(std::to_string(size), count);
    }
    std::sort(entries.begin(), entries.end());
    w.beginObject();
    for (const auto& [name, count] : entries) {
        w.key(name);
        w.uinteger(count);
    }
    w.endObject();
}

void writeStringMap(jsonWriter& w, const std::map<std::string, std::string>& m) {
    // std::string orders by unsigned bytes already.
    w.beginObject();
    for (const auto& [name, value] : m) {
        w.key(name);
        w.str(value);
    }
    w.endObject();
}

void writeZone(jsonWriter& w, const date::time_zone* zone) {
    if (zone == nullptr) {
        w.null();
        return;
    }
    w.beginObject();
    w.endObject();
}

}  // namespace wexa
