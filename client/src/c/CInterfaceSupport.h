#pragma once
// What the C interface's files share: errors turned into statuses with their message copied
// into the caller's record, texts copied into fixed-size fields, the common options read into
// what the C++ library takes, and a guard that keeps anything thrown from crossing into C.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "zentavo/client/CancelToken.h"
#include "zentavo/client/Clock.h"
#include "zentavo/client/Result.h"
#include "zentavo/client/zentavo_client.h"

struct zentavo_cancel {
    zentavo::client::CancelToken token;
};

namespace zentavo::client::c {

zentavo_status statusOf(Error::Kind kind);

// Copies `text` into `target` (of `capacity` bytes, terminated), cut before a character that
// would not fit whole.
void copyText(const std::string& text, char* target, std::size_t capacity);

zentavo_status fail(zentavo_error* error, zentavo_status status, const std::string& message, std::int64_t platformStatus = 0);
zentavo_status fail(zentavo_error* error, const Error& failure);
zentavo_status succeed(zentavo_error* error);

// A C call's zentavo_options as the C++ library takes them.
struct CallOptions {
    std::string helperPath;
    std::map<std::string, std::string> environment;
    std::optional<std::chrono::milliseconds> startTimeout;
    std::optional<std::chrono::milliseconds> replyTimeout;
    CancelToken cancel;  // the caller's token, or one nobody cancels
};

// `options` read (NULL: the defaults); why they cannot be used, or nothing.
std::optional<std::string> readOptions(const zentavo_options* options, CallOptions& read);

// A timeout in milliseconds as the reads take it: < 0 the session's own, 0 now, else from now.
std::optional<Clock::time_point> deadlineIn(int timeoutMs);

// Runs `body`, turning what a C caller cannot receive (an exception) into a status.
template <typename Body>
zentavo_status guarded(zentavo_error* error, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(error, ZENTAVO_HELPER_FAILED, "out of memory");
    } catch (const std::exception& thrown) {
        return fail(error, ZENTAVO_HELPER_FAILED, thrown.what());
    }
}

}  // namespace zentavo::client::c
