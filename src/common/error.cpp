/*
 * Joins error texts as causes are wrapped, so reading one never walks the chain, and captures call
 * stacks as text.
 */
#include "common/error.hpp"

#include <execinfo.h>

#include <array>
#include <cstdlib>

namespace wexa {

Error Error::Wrap(std::string_view context, Error cause) {
    Error e{std::string{context} + ": " + cause.Text()};
    e.cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::WrapWithStack(std::string_view context, Error cause) {
    Error e = Wrap(context, std::move(cause));
    // Skips the frames of CurrentStack and of this function, so that the stack begins at the
    // caller.
    e.stack = CurrentStack(2);
    return e;
}

std::string Error::Verbose() const {
    if (stack.empty()) {
        return text;
    }
    return text + "\n" + stack;
}

std::string CurrentStack(int skip) {
    std::array<void*, 64> frames{};
    const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    // One malloc block holds the array and its strings, so a single free releases both; on failure
    // it is null and frames print as "?".
    char** names = ::backtrace_symbols(frames.data(), n);
    std::string out;
    for (int i = skip; i < n; ++i) {
        out += "\t";
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): backtrace_symbols' array
        out += names != nullptr ? names[i] : "?";
        out += "\n";
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): from malloc
    std::free(names);
    return out;
}

}  // namespace wexa
