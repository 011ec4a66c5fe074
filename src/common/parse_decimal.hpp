#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace wexa {

// The whole text as a decimal number of type T; nothing for an empty text, a sign T cannot
// hold, a stray character or a value out of T's range.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last) {
        return std::nullopt;
    }
    return value;
}

}  // namespace wexa
