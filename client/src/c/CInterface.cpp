// The C interface's shared parts: statuses and their names, errors, options, the clock and the
// cancel token. The sessions, the pairer and the device commands have a file each beside this.

#include <algorithm>
#include <cstring>

#include "CInterfaceSupport.h"
#include "zentavo/client/EchoFilterSession.h"
#include "zentavo/client/MonotonicClock.h"

// Holds the groundwork the other C calls stand on: it turns library errors into statuses and
// fixed-size error records, reads the common options and turns timeouts into deadlines. Both fail
// overloads and succeed return the status they record, so an entry point can end with a single
// return. Each accepts a null error record and then just returns the status. The assertions here
// stop the build when the C header's constants drift from the library's.
static_assert(ZENTAVO_MAX_FRAMES_IN_FLIGHT == zentavo::client::MAX_FRAMES_IN_FLIGHT);
// The C calls read and copy frames by ZENTAVO_FRAME_SAMPLES, while the library's frames are sized
// by its own constant; a mismatch would make those copies too long or too short.
static_assert(ZENTAVO_FRAME_SAMPLES == zentavo::client::FRAME_SAMPLES);
static_assert(ZENTAVO_SAMPLE_RATE_HZ == zentavo::client::SAMPLE_RATE_HZ);

namespace zentavo::client::c {

zentavo_status statusOf(Error::Kind kind) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new kind. A value outside the list falls through to ZENTAVO_HELPER_FAILED.
    switch (kind) {
        case Error::Kind::Misuse: return ZENTAVO_MISUSE;
        case Error::Kind::StartFailed: return ZENTAVO_START_FAILED;
        case Error::Kind::HelperFailed: return ZENTAVO_HELPER_FAILED;
        case Error::Kind::TimedOut: return ZENTAVO_TIMED_OUT;
        case Error::Kind::Stopped: return ZENTAVO_STOPPED;
        case Error::Kind::NotFound: return ZENTAVO_NOT_FOUND;
        case Error::Kind::PlatformStatus: return ZENTAVO_PLATFORM_STATUS;
        case Error::Kind::PlatformUnavailable: return ZENTAVO_PLATFORM_UNAVAILABLE;
        case Error::Kind::BrokenReply: return ZENTAVO_BROKEN_REPLY;
        case Error::Kind::LostStep: return ZENTAVO_LOST_STEP;
    }
    return ZENTAVO_HELPER_FAILED;
}

void copyText(const std::string& text, char* target, std::size_t capacity) {
    // One byte is kept for the terminator, so capacity must be at least 1; at 0 the subtraction
    // would wrap around.
    std::size_t length = std::min(text.size(), capacity - 1);
    // Only a cut text needs care. The loop steps back while the first byte left out is a UTF-8
    // continuation byte. With capacity 4 and "abé" (4 bytes), length starts at 3, finds the second
    // byte of é there and drops to 2, so "ab" is copied.
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

zentavo_status fail(zentavo_error* error, zentavo_status status, const std::string& message, std::int64_t platformStatus) {
    if (error) {
        error->status = status;
        error->platform_status = platformStatus;
        copyText(message, error->message, sizeof error->message);
        // Clears lines left by an earlier call that used the same record.
        error->helper_lines[0] = '\0';
    }
    return status;
}

// The newest of `lines` that fit `capacity` bytes: the oldest whole lines go first.
static void copyLastLines(const std::string& lines, char* target, std::size_t capacity) {
    std::size_t start = 0;
    if (lines.size() > capacity - 1) {
        // With capacity 8 and "aaaa\nbbbb" (9 bytes), start is 2, inside the first line. The next
        // newline is at 4, so the copy begins at 5 and gives "bbbb". Without a newline, start
        // moves forward past continuation bytes to the beginning of a character.
        start = lines.size() - (capacity - 1);
        const std::size_t nextLine = lines.find('\n', start);
        if (nextLine != std::string::npos) {
            start = nextLine + 1;
        } else {
            while (start < lines.size() && (static_cast<unsigned char>(lines[start]) & 0xC0) == 0x80) ++start;
        }
    }
    copyText(lines.substr(start), target, capacity);
}

zentavo_status fail(zentavo_error* error, const Error& failure) {
    // The helper's lines are added to the message unless there are none or the message already
    // contains them, so they don't appear twice.
    const std::string message =
        failure.helperLines.empty() || failure.message.find(failure.helperLines) != std::string::npos
            ? failure.message
            : failure.message + " (its last lines: " + failure.helperLines + ")";
    const zentavo_status status = fail(error, statusOf(failure.kind), message, failure.platformStatus);
    // This has to follow the other fail, which empties helper_lines.
    if (error) copyLastLines(failure.helperLines, error->helper_lines, sizeof error->helper_lines);
    return status;
}

zentavo_status succeed(zentavo_error* error) {
    if (error) {
        error->status = ZENTAVO_OK;
        error->platform_status = 0;
        error->message[0] = '\0';
        error->helper_lines[0] = '\0';
    }
    return ZENTAVO_OK;
}

std::optional<std::string> readOptions(const zentavo_options* options, CallOptions& read) {
    if (!options) return std::nullopt;
    read.helperPath = options->helper_path ? options->helper_path : "";
    // The array ends at a null entry, and a null array means no additions. Each entry is split at
    // its first '=': "A=b=c" gives A the value "b=c", "A=" gives it an empty value, and "=x" is
    // refused. A repeated name keeps its last value.
    for (const char* const* entry = options->environment; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals || equals == *entry) return "an environment entry that is not NAME=value";
        read.environment[std::string(*entry, equals)] = equals + 1;
    }
    // Zero and negative timeouts leave the optional empty, so the code using it picks its own
    // default.
    if (options->start_timeout_ms > 0) read.startTimeout = std::chrono::milliseconds(options->start_timeout_ms);
    if (options->reply_timeout_ms > 0) read.replyTimeout = std::chrono::milliseconds(options->reply_timeout_ms);
    if (options->cancel) read.cancel = options->cancel->token;
    return std::nullopt;
}

std::optional<Clock::time_point> deadlineIn(int timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace zentavo::client::c

extern "C" {

const char* zentavo_status_name(zentavo_status status) {
    switch (status) {
        case ZENTAVO_OK: return "ZENTAVO_OK";
        case ZENTAVO_MISUSE: return "ZENTAVO_MISUSE";
        case ZENTAVO_START_FAILED: return "ZENTAVO_START_FAILED";
        case ZENTAVO_HELPER_FAILED: return "ZENTAVO_HELPER_FAILED";
        case ZENTAVO_TIMED_OUT: return "ZENTAVO_TIMED_OUT";
        case ZENTAVO_STOPPED: return "ZENTAVO_STOPPED";
        case ZENTAVO_NOT_FOUND: return "ZENTAVO_NOT_FOUND";
        case ZENTAVO_PLATFORM_STATUS: return "ZENTAVO_PLATFORM_STATUS";
        case ZENTAVO_PLATFORM_UNAVAILABLE: return "ZENTAVO_PLATFORM_UNAVAILABLE";
        case ZENTAVO_BROKEN_REPLY: return "ZENTAVO_BROKEN_REPLY";
        case ZENTAVO_LOST_STEP: return "ZENTAVO_LOST_STEP";
        case ZENTAVO_NOT_READY: return "ZENTAVO_NOT_READY";
    }
    // Reached by a number outside the enumeration, which a C caller can pass.
    return "ZENTAVO_UNKNOWN";
}

uint64_t zentavo_now_ns(void) { return zentavo::client::monotonicNanoseconds(); }

// The nothrow form returns null when memory runs out, so no exception reaches the C caller.
zentavo_cancel* zentavo_cancel_new(void) { return new (std::nothrow) zentavo_cancel{}; }

void zentavo_cancel_trigger(zentavo_cancel* cancel) {
    if (cancel) cancel->token.cancel();
}

void zentavo_cancel_free(zentavo_cancel* cancel) { delete cancel; }

}  // extern "C"
