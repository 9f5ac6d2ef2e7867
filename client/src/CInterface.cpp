// The C interface over the client library: handles own the C++ sessions; errors become statuses
// with their message copied into the caller's record. Nothing thrown crosses into C.

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "zentavo/client/DeviceHelper.h"
#include "zentavo/client/EchoFilterSession.h"
#include "zentavo/client/IncomingCaptureSession.h"
#include "zentavo/client/zentavo_client.h"

// Gives C callers opaque handles and plain structs in place of the C++ sessions, device commands
// and Result values. Functions that take only a helper path wrap it in a zentavo_options and pass
// it on to their "_with" form, which does the work. Such a form refuses missing pointers first,
// then inside guarded() reads the options, makes the C++ call and copies what it gave into the
// caller's memory. Failures go through fail() and successes through succeed(), so the returned
// status and the caller's error record agree. Apart from a start's handle, which is set to null
// early, output arguments are written only once the C++ call has succeeded.
struct zentavo_filter {
    zentavo::client::EchoFilterSession session;
};

// Holds the session by value, so deleting the handle runs the session's destructor; a handle
// exists only for a session that started.
struct zentavo_capture {
    zentavo::client::IncomingCaptureSession session;
};

// The caller keeps this handle while calls work on copies of its token (see readOptions), so a
// trigger reaches a running call only as far as copies of a token share their cancelled state.
struct zentavo_cancel {
    zentavo::client::CancelToken token;
};

namespace {

using zentavo::client::Error;

zentavo_status statusOf(Error::Kind kind) {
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

// Copies `text` into `target` (of `capacity` bytes, terminated), cut before a character that
// would not fit whole.
void copyText(const std::string& text, char* target, std::size_t capacity) {
    // One byte is kept for the terminator, so `capacity` must be at least 1: with 0 the
    // subtraction would wrap around to a huge length.
    std::size_t length = std::min(text.size(), capacity - 1);
    // UTF-8 continuation bytes have the form 10xxxxxx. While the first byte left out is one of
    // them, the cut lies inside a character and moves back. With capacity 4 and "abé" (bytes 61 62
    // C3 A9), length starts at 3, byte A9 moves it to 2, and C3 starts a character, so "ab" is
    // kept. Text that fits whole skips this, which also keeps text[length] within the string's
    // characters.
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// Returns the status even when the caller passed no error record, so callers can write `return
// fail(...)` in either case. The platform status is 0 unless given, which clears a value left by
// an earlier call.
zentavo_status fail(zentavo_error* error, zentavo_status status, const std::string& message, std::int64_t platformStatus = 0) {
    if (error) {
        error->status = status;
        error->platform_status = platformStatus;
        copyText(message, error->message, sizeof error->message);
    }
    return status;
}

// Flattens an Error into the single message C receives. The helper's lines are added only when
// there are some and the message does not already quote them: "helper ended" with the line "no
// library" becomes "helper ended (its last lines: no library)". The message comes first, so when
// the whole is longer than the record's 1023 usable bytes, the cut falls on the helper's lines
// before it reaches the message.
zentavo_status fail(zentavo_error* error, const Error& failure) {
    const std::string message =
        failure.helperLines.empty() || failure.message.find(failure.helperLines) != std::string::npos
            ? failure.message
            : failure.message + " (its last lines: " + failure.helperLines + ")";
    return fail(error, statusOf(failure.kind), message, failure.platformStatus);
}

// Resets the record, so that one reused over several calls does not keep an earlier failure.
// Emptying the message takes only its first byte; the bytes after it may still hold old text.
zentavo_status succeed(zentavo_error* error) {
    if (error) {
        error->status = ZENTAVO_OK;
        error->platform_status = 0;
        error->message[0] = '\0';
    }
    return ZENTAVO_OK;
}

// Constructing a std::string from a null pointer is undefined, so NULL becomes the empty path
// here, and the two mean the same from then on.
std::string pathOf(const char* helperPath) { return helperPath ? helperPath : ""; }

// A C call's options as the C++ library takes them.
struct CallOptions {
    // Strings are copied out of the caller's memory, so nothing here depends on the C pointers
    // after readOptions() returns.
    std::string helperPath;
    std::map<std::string, std::string> environment;
    // An empty optional means the caller chose no time, and the code that uses it then leaves or
    // supplies the default.
    std::optional<std::chrono::milliseconds> startTimeout;
    std::optional<std::chrono::milliseconds> replyTimeout;
    zentavo::client::CancelToken cancel;  // the caller's token, or one nobody cancels
};

// `options` read (NULL: the defaults); why they cannot be used, or nothing.
std::optional<std::string> readOptions(const zentavo_options* options, CallOptions& read) {
    // `read` stays as constructed, which stands for every default.
    if (!options) return std::nullopt;
    read.helperPath = pathOf(options->helper_path);
    // The list ends at its NULL entry, and a NULL list counts as empty. A list without that last
    // entry would be read past its end.
    for (const char* const* entry = options->environment; entry && *entry; ++entry) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets A to an empty value.
        // "A" alone and "=b" are refused.
        const char* equals = std::strchr(*entry, '=');
        if (!equals || equals == *entry) return "an environment entry that is not NAME=value";
        // Assignment through the map lets the later of two entries with the same name win.
        read.environment[std::string(*entry, equals)] = equals + 1;
    }
    // Zero and negative times leave the optionals empty, which is what makes an all-zero
    // zentavo_options mean the defaults.
    if (options->start_timeout_ms > 0) read.startTimeout = std::chrono::milliseconds(options->start_timeout_ms);
    if (options->reply_timeout_ms > 0) read.replyTimeout = std::chrono::milliseconds(options->reply_timeout_ms);
    if (options->cancel) read.cancel = options->cancel->token;
    return std::nullopt;
}

// Value initialisation zeroes the other fields, so they ask for defaults. Only the pointer is
// stored, not the text, so the result must not outlive the caller's string.
zentavo_options withPath(const char* helperPath) {
    zentavo_options options{};
    options.helper_path = helperPath;
    return options;
}

// The reply timeout covers a device command's whole run, hence a default of 30 seconds here rather
// than a frame's short wait. The start timeout is read from the options but has no effect on
// device commands.
zentavo::client::DeviceHelper deviceHelper(const CallOptions& options) {
    return zentavo::client::DeviceHelper(options.helperPath, options.environment,
                                         options.replyTimeout.value_or(std::chrono::seconds(30)), options.cancel);
}

// Texts longer than 511 bytes are cut by copyText(), so a very long UID may come back shortened.
void fillDevice(zentavo_device* device, std::uint32_t id, const std::string& uid, const std::string& name) {
    device->id = id;
    copyText(uid, device->uid, sizeof device->uid);
    copyText(name, device->name, sizeof device->name);
}

// Runs `body`, turning what a C caller cannot receive (an exception) into a status.
template <typename Body>
zentavo_status guarded(zentavo_error* error, Body body) {
    // bad_alloc derives from std::exception, so its handler must come first or it would never be
    // chosen. Both handlers report ZENTAVO_HELPER_FAILED, and only the message tells such a
    // failure from one of the helper itself.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(error, ZENTAVO_HELPER_FAILED, "out of memory");
    } catch (const std::exception& thrown) {
        return fail(error, ZENTAVO_HELPER_FAILED, thrown.what());
    }
}

}  // namespace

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
    }
    return "ZENTAVO_UNKNOWN";
}

// The nothrow form of new gives NULL when the allocation fails, where the plain form would throw
// into C.
zentavo_cancel* zentavo_cancel_new(void) { return new (std::nothrow) zentavo_cancel{}; }

void zentavo_cancel_trigger(zentavo_cancel* cancel) {
    if (cancel) cancel->token.cancel();
}

// Deleting NULL does nothing, so a caller may free the result of a failed zentavo_cancel_new().
void zentavo_cancel_free(zentavo_cancel* cancel) { delete cancel; }

zentavo_status zentavo_filter_start(const char* helperPath, int delayMs, zentavo_filter** filter, zentavo_error* error) {
    // A null profile and a negative capture delay both mean "not given", so neither option is set.
    return zentavo_filter_start_tuned(helperPath, delayMs, nullptr, -1, filter, error);
}

zentavo_status zentavo_filter_start_tuned(const char* helperPath, int delayMs, const char* profile, int captureDelayMs,
                                          zentavo_filter** filter, zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_filter_start_with(&options, delayMs, profile, captureDelayMs, filter, error);
}

zentavo_status zentavo_filter_start_with(const zentavo_options* callOptions, int delayMs, const char* profile,
                                         int captureDelayMs, zentavo_filter** filter, zentavo_error* error) {
    // Checked before the handle is cleared on the next line, which writes through this pointer.
    // Clearing it early means that after any failed start the caller holds NULL, which
    // zentavo_filter_free() accepts.
    if (!filter) return fail(error, ZENTAVO_MISUSE, "no place for the filter handle");
    *filter = nullptr;
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(callOptions, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        zentavo::client::FilterOptions options;
        options.helperPath = read.helperPath;
        options.environment = read.environment;
        // From here on only values the caller gave are written, so FilterOptions keeps its own
        // defaults for the rest. A delay of 0 is a real value and is passed on; only negative ones
        // mean "not given". Likewise an empty profile is passed on, and only NULL leaves it unset.
        if (read.startTimeout) options.startTimeout = *read.startTimeout;
        if (read.replyTimeout) options.replyTimeout = *read.replyTimeout;
        options.cancel = read.cancel;
        if (delayMs >= 0) options.delayMs = delayMs;
        if (profile) options.profile = std::string(profile);
        if (captureDelayMs >= 0) options.captureDelayMs = captureDelayMs;
        auto session = zentavo::client::EchoFilterSession::start(std::move(options));
        if (!session) return fail(error, session.error());
        *filter = new zentavo_filter{std::move(*session)};
        return succeed(error);
    });
}

zentavo_status zentavo_filter_process(zentavo_filter* filter, const float* farEnd, const float* nearEnd, float* cleaned,
                                      zentavo_error* error) {
    if (!filter || !farEnd || !nearEnd || !cleaned) return fail(error, ZENTAVO_MISUSE, "a handle or frame is missing");
    return guarded(error, [&] {
        // C passes bare pointers, so the length of the frames cannot be checked: each must hold
        // 160 floats. `cleaned` needs room for the whole returned frame and is left untouched when
        // the step fails.
        const auto frame = filter->session.process({farEnd, ZENTAVO_FRAME_SAMPLES}, {nearEnd, ZENTAVO_FRAME_SAMPLES});
        if (!frame) return fail(error, frame.error());
        std::copy(frame->begin(), frame->end(), cleaned);
        return succeed(error);
    });
}

zentavo_status zentavo_filter_end(zentavo_filter* filter, int* exitCode, zentavo_error* error) {
    if (!filter) return fail(error, ZENTAVO_MISUSE, "no filter handle");
    return guarded(error, [&] {
        const auto ending = filter->session.end();
        if (!ending) return fail(error, ending.error());
        // A helper that exited with 3 gives 3, and one that did not exit by itself gives -1. The
        // code is not judged here: a non-zero one in an ending that session.end() returns as a
        // success still goes with ZENTAVO_OK.
        if (exitCode) *exitCode = ending->status.exited ? ending->status.code : -1;
        return succeed(error);
    });
}

void zentavo_filter_stop(zentavo_filter* filter) {
    if (filter) filter->session.stop();
}

int zentavo_filter_pid(const zentavo_filter* filter) { return filter ? static_cast<int>(filter->session.pid()) : -1; }

void zentavo_filter_free(zentavo_filter* filter) { delete filter; }

zentavo_status zentavo_capture_start(const char* helperPath, const int32_t* excludedPids, size_t excludedCount, int mute,
                                     zentavo_capture** capture, zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_capture_start_with(&options, excludedPids, excludedCount, mute, capture, error);
}

zentavo_status zentavo_capture_start_with(const zentavo_options* callOptions, const int32_t* excludedPids, size_t excludedCount,
                                          int mute, zentavo_capture** capture, zentavo_error* error) {
    // A null list is accepted with a count of 0, since the range copied from it below is then
    // empty.
    if (!capture || (excludedCount > 0 && !excludedPids)) return fail(error, ZENTAVO_MISUSE, "a handle or the PID list is missing");
    *capture = nullptr;
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(callOptions, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        zentavo::client::CaptureOptions options;
        options.helperPath = read.helperPath;
        options.environment.insert(read.environment.begin(), read.environment.end());
        if (read.startTimeout) options.startTimeout = *read.startTimeout;
        // The one reply timeout of the C options becomes the time for a frame, which
        // zentavo_capture_read_frame() falls back on when its own timeout is negative.
        if (read.replyTimeout) options.frameTimeout = *read.replyTimeout;
        options.cancel = read.cancel;
        options.excludedPids.assign(excludedPids, excludedPids + excludedCount);
        options.mute = mute != 0;
        auto session = zentavo::client::IncomingCaptureSession::start(std::move(options));
        if (!session) return fail(error, session.error());
        *capture = new zentavo_capture{std::move(*session)};
        return succeed(error);
    });
}

zentavo_status zentavo_capture_read_frame(zentavo_capture* capture, float* frame, int timeoutMs, zentavo_error* error) {
    if (!capture || !frame) return fail(error, ZENTAVO_MISUSE, "a handle or frame is missing");
    return guarded(error, [&] {
        // The session takes a point in time, not a duration, so 50 becomes now plus 50 ms and 0 a
        // deadline that is already due. A negative value calls the form without a deadline.
        const auto read = timeoutMs < 0
                              ? capture->session.readFrame()
                              : capture->session.readFrame(zentavo::client::Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (!read) return fail(error, read.error());
        std::copy(read->begin(), read->end(), frame);
        return succeed(error);
    });
}

zentavo_status zentavo_capture_stop(zentavo_capture* capture, zentavo_error* error) {
    if (!capture) return fail(error, ZENTAVO_MISUSE, "no capture handle");
    return guarded(error, [&] {
        // Only whether the capture ended properly is reported; the details of the ending are not
        // passed on to C.
        const auto ending = capture->session.stop();
        if (!ending) return fail(error, ending.error());
        return succeed(error);
    });
}

int zentavo_capture_pid(const zentavo_capture* capture) { return capture ? static_cast<int>(capture->session.pid()) : -1; }

void zentavo_capture_free(zentavo_capture* capture) { delete capture; }

zentavo_status zentavo_devices_list(const char* helperPath, zentavo_device* devices, size_t capacity, size_t* count,
                                    zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_list_with(&options, devices, capacity, count, error);
}

zentavo_status zentavo_devices_list_with(const zentavo_options* options, zentavo_device* devices, size_t capacity,
                                         size_t* count, zentavo_error* error) {
    // With a capacity of 0 the array may be NULL, so a caller can ask for the count alone.
    if (!count || (capacity > 0 && !devices)) return fail(error, ZENTAVO_MISUSE, "no place for the devices");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto listed = deviceHelper(read).listDevices();
        if (!listed) return fail(error, listed.error());
        *count = listed->size();
        // The count is that of all devices, while only those that fit are copied: with 5 devices
        // and a capacity of 2, *count is 5 and two entries are filled. Callers must therefore loop
        // to the smaller of count and capacity. Asking again with a larger array runs the command
        // anew, so the count may have changed.
        for (std::size_t i = 0; i < std::min(capacity, listed->size()); ++i) {
            fillDevice(&devices[i], (*listed)[i].id, (*listed)[i].uid, (*listed)[i].name);
        }
        return succeed(error);
    });
}

zentavo_status zentavo_devices_default_input(const char* helperPath, zentavo_device* device, zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_default_input_with(&options, device, error);
}

zentavo_status zentavo_devices_default_input_with(const zentavo_options* options, zentavo_device* device,
                                                  zentavo_error* error) {
    if (!device) return fail(error, ZENTAVO_MISUSE, "no place for the device");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto found = deviceHelper(read).defaultInput();
        if (!found) return fail(error, found.error());
        // The id is set to 0 and does not come from the reply, so callers must tell the device by
        // its UID.
        fillDevice(device, 0, found->uid, found->name);
        return succeed(error);
    });
}

zentavo_status zentavo_devices_set_default_input(const char* helperPath, const char* uid, zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_set_default_input_with(&options, uid, error);
}

zentavo_status zentavo_devices_set_default_input_with(const zentavo_options* options, const char* uid,
                                                      zentavo_error* error) {
    // Only NULL is refused here; an empty UID goes on to the device command.
    if (!uid) return fail(error, ZENTAVO_MISUSE, "no UID");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto set = deviceHelper(read).setDefaultInput(uid);
        return set ? succeed(error) : fail(error, set.error());
    });
}

zentavo_status zentavo_devices_real_microphone(const char* helperPath, zentavo_device* device, zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_real_microphone_with(&options, device, error);
}

zentavo_status zentavo_devices_real_microphone_with(const zentavo_options* options, zentavo_device* device,
                                                    zentavo_error* error) {
    if (!device) return fail(error, ZENTAVO_MISUSE, "no place for the device");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto found = deviceHelper(read).realMicrophone();
        if (!found) return fail(error, found.error());
        // As with the default input, the id is a plain 0 and the UID is what identifies the
        // device.
        fillDevice(device, 0, found->uid, found->name);
        return succeed(error);
    });
}

zentavo_status zentavo_devices_create_virtual_mic(const char* helperPath, const char* loopbackUid, uint32_t* deviceId,
                                                  zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_create_virtual_mic_with(&options, loopbackUid, deviceId, error);
}

zentavo_status zentavo_devices_create_virtual_mic_with(const zentavo_options* options, const char* loopbackUid,
                                                       uint32_t* deviceId, zentavo_error* error) {
    if (!loopbackUid) return fail(error, ZENTAVO_MISUSE, "no loopback UID");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto created = deviceHelper(read).createVirtualMic(loopbackUid);
        if (!created) return fail(error, created.error());
        // The id is optional for the caller: with NULL the device is still created, and only its
        // id is not handed back.
        if (deviceId) *deviceId = *created;
        return succeed(error);
    });
}

zentavo_status zentavo_devices_destroy_virtual_mic(const char* helperPath, zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_destroy_virtual_mic_with(&options, error);
}

zentavo_status zentavo_devices_destroy_virtual_mic_with(const zentavo_options* options, zentavo_error* error) {
    // There is no output argument to check, so a null options pointer is valid and simply means
    // the defaults.
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto destroyed = deviceHelper(read).destroyVirtualMic();
        return destroyed ? succeed(error) : fail(error, destroyed.error());
    });
}

zentavo_status zentavo_devices_virtual_mic_status(const char* helperPath, zentavo_virtual_mic_status* status,
                                                  zentavo_error* error) {
    const zentavo_options options = withPath(helperPath);
    return zentavo_devices_virtual_mic_status_with(&options, status, error);
}

zentavo_status zentavo_devices_virtual_mic_status_with(const zentavo_options* options,
                                                       zentavo_virtual_mic_status* status, zentavo_error* error) {
    if (!status) return fail(error, ZENTAVO_MISUSE, "no place for the status");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        const auto found = deviceHelper(read).virtualMicStatus();
        if (!found) return fail(error, found.error());
        *status = zentavo_virtual_mic_status{};
        // The record was zeroed just before, so sub-device rows that are not filled below read as
        // empty strings, and nothing from an earlier call remains.
        status->exists = found->exists ? 1 : 0;
        status->device_id = found->deviceId;
        copyText(found->mainSubDevice, status->main_sub_device, sizeof status->main_sub_device);
        // The full count is stored even when it exceeds the rows: with 10 sub-devices it is 10
        // while 8 rows are filled. Readers must stop at ZENTAVO_MAX_SUB_DEVICES.
        status->sub_device_count = found->subDevices.size();
        // The type is spelled out for std::min because the macro is an int and size() is not, so
        // the two would not deduce to one type.
        for (std::size_t i = 0; i < std::min<std::size_t>(ZENTAVO_MAX_SUB_DEVICES, found->subDevices.size()); ++i) {
            copyText(found->subDevices[i], status->sub_devices[i], sizeof status->sub_devices[i]);
        }
        return succeed(error);
    });
}

}  // extern "C"
