#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wexa {

// An error is a value: a text, an optional cause it wraps, and, where asked for, the call
// stack at the point where it was made. Text() is the whole chain, "context: cause".
class Error {
public:
    explicit Error(std::string msg) : text{std::move(msg)} {}

    // "context: cause text", keeping the cause.
    static Error Wrap(std::string_view context, Error cause);
    // The same, and records the call stack here (printed by Verbose()).
    static Error WrapWithStack(std::string_view context, Error cause);

    const std::string& Text() const { return text; }
    const Error* Cause() const { return cause.get(); }
    // The text followed by the recorded call stack, when there is one.
    std::string Verbose() const;

private:
    std::string text;
    std::shared_ptr<const Error> cause;
    std::string stack;
};

// The current call stack as text, one frame a line.
std::string CurrentStack(int skip = 1);

// Succeed-or-fail with a value, shaped like std::expected so it can be swapped later.
template <class T>
class Result {
public:
    Result(T value) : v{std::in_place_index<0>, std::move(value)} {}
    Result(Error err) : v{std::in_place_index<1>, std::move(err)} {}

    bool has_value() const { return v.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v); }
    const T& value() const& { return std::get<0>(v); }
    T&& value() && { return std::get<0>(std::move(v)); }
    const Error& error() const { return std::get<1>(v); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> v;
};

using MaybeError = std::optional<Error>;

}  // namespace wexa
