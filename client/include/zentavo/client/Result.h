#pragma once
// Errors are values: every call of the client that can fail returns a Result, holding either what
// the call gives or the Error that stopped it. A Result reads like std::expected.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zentavo::client {

struct Error {
    enum class Kind {
        Misuse,               // the call itself was wrong: a frame of the wrong size, a write after the end
        StartFailed,          // the helper could not be started, failed at start, or did not report readiness in time
        HelperFailed,         // the helper ended, or broke its protocol, while it was in use
        TimedOut,             // the helper did not answer within the time given (it still runs)
        Stopped,              // the session was stopped (from another thread) while the call waited
        NotFound,             // a device command answered "not_found"
        PlatformStatus,       // a device command answered with the platform's status (platformStatus)
        PlatformUnavailable,  // the device helper could not use the audio system (its lines say why)
        BrokenReply,          // a device command's reply is not what the command answers
        LostStep,             // the filter session can no longer tell which step a cleaned frame is of: restart it
    };

    Kind kind = Kind::Misuse;
    std::string message{};
    std::int64_t platformStatus = 0;  // Kind::PlatformStatus only
    // The last lines the helper wrote to standard error before the failure (a loader's message,
    // say), newest last, at most a few kilobytes.
    std::string helperLines{};
};

// "Misuse", "StartFailed", ...: the kind's name.
const char* kindName(Error::Kind kind);

// What value() throws on a Result that holds an error: its what() names the error.
class BadResultAccess : public std::logic_error {
public:
    explicit BadResultAccess(const Error& error);
    const Error& error() const { return held; }

private:
    Error held;
};

// What a call gives on success (`T`; nothing for Result<>), or its Error.
template <typename T = std::monostate>
class Result {
public:
    using value_type = T;

    Result()
        requires std::is_same_v<T, std::monostate>
        : state(std::monostate{}) {}
    Result(T value) : state(std::move(value)) {}
    Result(Error error) : state(std::move(error)) {}

    bool has_value() const { return state.index() == 0; }
    bool ok() const { return has_value(); }
    explicit operator bool() const { return has_value(); }

    // The value; throws BadResultAccess (naming the error) when there is none.
    const T& value() const& { return checked(), std::get<0>(state); }
    T& value() & { return checked(), std::get<0>(state); }
    T&& value() && { return checked(), std::get<0>(std::move(state)); }
    // The value, or `fallback` when there is none.
    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(state) : static_cast<T>(std::forward<U>(fallback));
    }

    // Only with a value (like std::expected, unchecked).
    const T& operator*() const& { return *std::get_if<0>(&state); }
    T& operator*() & { return *std::get_if<0>(&state); }
    const T* operator->() const { return std::get_if<0>(&state); }
    T* operator->() { return std::get_if<0>(&state); }

    // Only with an error.
    const Error& error() const { return std::get<1>(state); }

private:
    void checked() const {
        if (!has_value()) throw BadResultAccess(std::get<1>(state));
    }

    std::variant<T, Error> state;
};

}  // namespace zentavo::client
