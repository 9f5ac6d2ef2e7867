#pragma once
// Errors are values: every call of the client that can fail returns a Result, holding either what
// the call gives or the Error that stopped it.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zentavo::client {

struct Error {
    enum class Kind {
        Misuse,          // the call itself was wrong: a frame of the wrong size, a write after the end
        StartFailed,     // the helper could not be started, or did not report readiness in time
        HelperFailed,    // the helper ended, or broke its protocol, while it was in use
        NotFound,        // a device command answered "not_found"
        PlatformStatus,  // a device command answered with the platform's status (platformStatus)
        BrokenReply,     // a device command's reply is not what the command answers
    };

    Kind kind = Kind::Misuse;
    std::string message;
    std::int64_t platformStatus = 0;  // Kind::PlatformStatus only
};

// What a call gives on success (`T`; nothing for Result<>), or its Error.
template <typename T = std::monostate>
class Result {
public:
    Result()
        requires std::is_same_v<T, std::monostate>
        : state(std::monostate{}) {}
    Result(T value) : state(std::move(value)) {}
    Result(Error error) : state(std::move(error)) {}

    bool ok() const { return state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only on success.
    const T& value() const& { return std::get<0>(state); }
    T& value() & { return std::get<0>(state); }
    T&& value() && { return std::get<0>(std::move(state)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }

    // Only on failure.
    const Error& error() const { return std::get<1>(state); }

private:
    std::variant<T, Error> state;
};

}  // namespace zentavo::client
