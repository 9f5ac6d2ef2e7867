/* The client library for hosts in C and in languages that call C (Swift imports it through the
 * module map beside this header as `import ZentavoClient`), in the shape of the C++ library: one
 * function per operation, and each start's options in a struct. Sessions and pairers are opaque
 * handles; every call that can fail returns a zentavo_status and, where it takes one and
 * `error` is not NULL, fills it with the status, the platform's status where there is one, and
 * a message (with the helper's last lines of standard error where they tell why).
 *
 * Options: a struct of all zeros (`zentavo_filter_options options = {0};`) is every default, and
 * NULL stands for one; a 0 in a field means its default. The strings are read during the call only.
 *
 * The rules of the C++ library hold: a session is used from one thread, but zentavo_*_stop()
 * may be called from any thread and makes a call waiting on another return ZENTAVO_STOPPED; a
 * handle is freed once, after every call on it has returned. Helper paths may be NULL or empty:
 * the helpers are then found beside the running program, else in the installation's helper
 * folder. The helpers inherit this process's environment (ZENTAVO_AUDIO_SIM, say), and
 * zentavo_options adds a session's or a command's own. */
#ifndef ZENTAVO_CLIENT_H
#define ZENTAVO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "PackageHelperFolder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZENTAVO_SAMPLE_RATE_HZ 16000
#define ZENTAVO_FRAME_SAMPLES 160
#define ZENTAVO_TEXT_BYTES 512
#define ZENTAVO_MAX_SUB_DEVICES 8
/* How many near-end frames may wait for their cleaned frames (zentavo_filter_send_near_end). */
#define ZENTAVO_MAX_FRAMES_IN_FLIGHT 32
/* How many capture events wait for zentavo_capture_next_event(); older ones are let go (counted). */
#define ZENTAVO_MAX_QUEUED_EVENTS 256

typedef enum zentavo_status {
    ZENTAVO_OK = 0,
    ZENTAVO_MISUSE,                /* the call itself was wrong */
    ZENTAVO_START_FAILED,          /* the helper could not be started, or did not get ready in time */
    ZENTAVO_HELPER_FAILED,         /* the helper ended, or broke its protocol, while in use */
    ZENTAVO_TIMED_OUT,             /* the helper did not answer in time (it still runs) */
    ZENTAVO_STOPPED,               /* the session was stopped */
    ZENTAVO_NOT_FOUND,             /* a device command answered "not_found" */
    ZENTAVO_PLATFORM_STATUS,       /* a device command answered with the platform's status */
    ZENTAVO_PLATFORM_UNAVAILABLE,  /* the device helper could not use the audio system */
    ZENTAVO_BROKEN_REPLY,          /* a device command's reply is not what the command answers */
    ZENTAVO_LOST_STEP,             /* the filter session lost its step: end it and start a new one */
    ZENTAVO_NOT_READY              /* a call that does not wait: nothing has come yet */
} zentavo_status;

typedef struct zentavo_error {
    zentavo_status status;
    int64_t platform_status; /* ZENTAVO_PLATFORM_STATUS only */
    char message[1024];      /* UTF-8, always terminated, cut at a character boundary */
    char helper_lines[1024]; /* the helper's last lines of standard error before the failure, newest
                                last, one per line (the oldest go first when they do not fit); "" for none */
} zentavo_error;

/* "ZENTAVO_OK", "ZENTAVO_MISUSE", ...: the status's name. */
const char* zentavo_status_name(zentavo_status status);

/* Now, in nanoseconds, on the clock the capture's frame times are on (CLOCK_MONOTONIC on
 * Linux, the host time base on macOS): the clock to give microphone frames their times on. */
uint64_t zentavo_now_ns(void);

/* A cancel token: zentavo_cancel_trigger(), from any thread, makes a start or a device command
 * given the token return ZENTAVO_STOPPED at once (its helper ended), and every later one too. A
 * started session is stopped with its own zentavo_*_stop(). Freed once, after every call given it
 * has returned. */
typedef struct zentavo_cancel zentavo_cancel;
zentavo_cancel* zentavo_cancel_new(void); /* NULL when out of memory */
void zentavo_cancel_trigger(zentavo_cancel* cancel);
void zentavo_cancel_free(zentavo_cancel* cancel);

/* How a helper runs: a session's start or a device command. */
typedef struct zentavo_options {
    const char* helper_path;         /* NULL or "": found beside the program, else in the installation */
    const char* const* environment;  /* NULL, or "NAME=value" entries ending with a NULL entry: added
                                        to the helper's environment (ZENTAVO_AUDIO_SIM=..., say) */
    int start_timeout_ms;            /* a session's wait for its start; 0: 10000 */
    int reply_timeout_ms;            /* a filter's frame and end, a capture's frame (0: 2000); a
                                        device command's whole run (0: 5000) */
    zentavo_cancel* cancel;          /* NULL, or a token that stops the start or the device command */
} zentavo_options;

/* ---- The echo filter (ZentavoAecHelper): 10 ms frames of ZENTAVO_FRAME_SAMPLES mono floats. */
typedef struct zentavo_filter zentavo_filter;

typedef struct zentavo_filter_options {
    zentavo_options helper;
    int delay_ms;          /* the delay hint (--delay-ms); 0: the helper's default (80) */
    const char* profile;   /* NULL: the helper's default; "default" or "duplex" */
    int capture_delay_ms;  /* 0 to 20 ms of capture alignment; 0: none */
} zentavo_filter_options;

/* The helper's latest statistics line and the session's counts. */
typedef struct zentavo_filter_statistics {
    uint64_t lines;                 /* statistics lines so far (one per 5 s of audio); the rest only from the first */
    int has_echo_return_loss;
    double echo_return_loss_db;
    int has_echo_return_loss_enhancement;
    double echo_return_loss_enhancement_db;
    int has_delay;
    int32_t delay_ms;               /* the delay the canceller estimates: settles near the echo's when frames pair well */
    int has_residual_echo_likelihood;
    double residual_echo_likelihood;
    uint64_t late_frames_dropped;   /* cleaned frames of timed-out steps, dropped when they came */
    size_t frames_in_flight;        /* near-end frames sent whose cleaned frames are still to come */
} zentavo_filter_statistics;

zentavo_status zentavo_filter_start(const zentavo_filter_options* options, zentavo_filter** filter, zentavo_error* error);
/* One 10 ms step: the far-end frame, the near-end frame, and this near-end frame's cleaned frame
 * back, never another step's. After ZENTAVO_TIMED_OUT the next step gets its own frame (the late
 * one is dropped when it comes); ZENTAVO_LOST_STEP when the helper has stopped answering. */
zentavo_status zentavo_filter_process(zentavo_filter* filter, const float* far_end, const float* near_end, float* cleaned,
                                      zentavo_error* error);
/* The same in parts, for a host whose far end and microphone come on their own: a far-end frame,
 * a near-end frame, and the cleaned frame of the oldest near-end frame not yet received, waiting
 * at most timeout_ms (< 0: the reply timeout; 0: never waits, ZENTAVO_NOT_READY when none has
 * come). At most ZENTAVO_MAX_FRAMES_IN_FLIGHT near-end frames may wait for theirs. */
zentavo_status zentavo_filter_send_far_end(zentavo_filter* filter, const float* far_end, zentavo_error* error);
zentavo_status zentavo_filter_send_near_end(zentavo_filter* filter, const float* near_end, zentavo_error* error);
zentavo_status zentavo_filter_receive(zentavo_filter* filter, float* cleaned, int timeout_ms, zentavo_error* error);
/* From any thread. ZENTAVO_MISUSE for a NULL argument. */
zentavo_status zentavo_filter_get_statistics(const zentavo_filter* filter, zentavo_filter_statistics* statistics);
/* Ends the stream; *exit_code (when not NULL) is the helper's exit status, or -1 for a signal.
 * After zentavo_filter_stop() (before or during it) it returns ZENTAVO_STOPPED within a short
 * grace; called again, it gives the exit code. */
zentavo_status zentavo_filter_end(zentavo_filter* filter, int* exit_code, zentavo_error* error);
/* From any thread: ends the helper at once. */
void zentavo_filter_stop(zentavo_filter* filter);
int zentavo_filter_pid(const zentavo_filter* filter);
/* Ends a helper still running (briefly) and frees the handle; NULL is fine. */
void zentavo_filter_free(zentavo_filter* filter);

/* ---- The incoming capture (ZentavoMicHelper capture-incoming). */
typedef struct zentavo_capture zentavo_capture;

typedef struct zentavo_capture_options {
    zentavo_options helper;
    const int32_t* excluded_pids;  /* typically this process's own */
    size_t excluded_count;
    int mute;                      /* nonzero: the captured processes are muted while capturing */
    int frame_times;               /* nonzero: clock lines, and every frame's capture time */
    int backlog_ms;                /* the most audio the capture holds for a host that does not
                                      read, 100 to 10000; past it the oldest goes (a DROPPED
                                      event says how much); 0: 2000 */
} zentavo_capture_options;

typedef struct zentavo_capture_frame {
    float samples[ZENTAVO_FRAME_SAMPLES];
    uint64_t first_sample;  /* its place in the stream, counted from 0 */
    int has_time;           /* with frame_times, once the first clock line has come */
    uint64_t time_ns;       /* its first sample's capture time, on zentavo_now_ns()'s clock */
} zentavo_capture_frame;

typedef enum zentavo_capture_event_kind {
    ZENTAVO_EVENT_EXCLUDING = 0,  /* excluded_objects of requested_pids left out, mute */
    ZENTAVO_EVENT_TAP_FORMAT,     /* rate_hz, channels */
    ZENTAVO_EVENT_STARTED,
    ZENTAVO_EVENT_RATE_CHANGED,   /* rate_hz */
    ZENTAVO_EVENT_SILENCE,        /* only exact zeros for 10 s */
    ZENTAVO_EVENT_ERROR,          /* the "error: " line */
    ZENTAVO_EVENT_DROPPED,        /* seconds of audio went (the host did not read in time, or the device skipped) */
    ZENTAVO_EVENT_DEVICE_REBUILT, /* output_uid, reason */
    ZENTAVO_EVENT_CLOCK,          /* sample was captured at time_ns */
    ZENTAVO_EVENT_OTHER           /* a line this library does not know */
} zentavo_capture_event_kind;

typedef struct zentavo_capture_event {
    zentavo_capture_event_kind kind;
    char line[ZENTAVO_TEXT_BYTES];  /* as written, without its newline */
    int64_t excluded_objects;
    int64_t requested_pids;
    int mute;
    double rate_hz;
    uint32_t channels;
    double seconds;
    char output_uid[ZENTAVO_TEXT_BYTES];
    char reason[ZENTAVO_TEXT_BYTES];
    uint64_t sample;
    uint64_t time_ns;
} zentavo_capture_event;

typedef struct zentavo_capture_statistics {
    uint64_t frames_read;
    uint64_t drops;            /* DROPPED events */
    double dropped_seconds;    /* the audio they said went */
    uint64_t rebuilds;         /* DEVICE_REBUILT events */
    uint64_t clock_lines;
    uint64_t events_let_go;    /* events that no zentavo_capture_next_event() took before the queue was full */
} zentavo_capture_statistics;

zentavo_status zentavo_capture_start(const zentavo_capture_options* options, zentavo_capture** capture, zentavo_error* error);
/* The next ZENTAVO_FRAME_SAMPLES samples, waiting at most timeout_ms (< 0: the reply timeout;
 * 0: never waits, ZENTAVO_NOT_READY when no whole frame has come). */
zentavo_status zentavo_capture_read(zentavo_capture* capture, zentavo_capture_frame* frame, int timeout_ms, zentavo_error* error);
/* The oldest event not yet taken (every line of the capture's standard error, the start-up lines
 * included), or ZENTAVO_NOT_READY when there is none. Never waits; from any thread. */
zentavo_status zentavo_capture_next_event(zentavo_capture* capture, zentavo_capture_event* event);
/* From any thread. */
zentavo_status zentavo_capture_get_statistics(const zentavo_capture* capture, zentavo_capture_statistics* statistics);
/* From any thread: stops the capture and waits for it to end. */
zentavo_status zentavo_capture_stop(zentavo_capture* capture, zentavo_error* error);
int zentavo_capture_pid(const zentavo_capture* capture);
void zentavo_capture_free(zentavo_capture* capture);

/* ---- The frame pairer: microphone frames and the capture's frames, each with its time, in;
 * (far end, near end) pairs of the same moment out, the far end held far_lead_us ahead so that
 * it never reaches the filter after its echo. No helper, no thread. */
typedef struct zentavo_pairer zentavo_pairer;

typedef struct zentavo_pairer_options {
    int far_lead_us;         /* 0: 5000; up to 100000 */
    int max_near_hold_ms;    /* how long a near frame waits for its far end (then silence); 0: 200; 10 to 2000 */
    int max_far_backlog_ms;  /* far end kept for near frames still to come; 0: 2000; the hold to 10000 */
} zentavo_pairer_options;

typedef struct zentavo_pair {
    float far_end[ZENTAVO_FRAME_SAMPLES];
    float near_end[ZENTAVO_FRAME_SAMPLES];
    uint64_t near_time_ns;
    int64_t offset_ns;          /* the far end's time minus the near end's: the lead it used */
    size_t far_samples_filled;  /* silence in far_end where the far end was missing */
} zentavo_pair;

typedef struct zentavo_pairer_statistics {
    uint64_t pairs;
    uint64_t far_samples_filled;
    uint64_t far_samples_dropped;
    uint64_t realignments;      /* a stream's times jumped, and the far end was found anew */
    size_t near_frames_held;
    int64_t last_offset_ns;
} zentavo_pairer_statistics;

zentavo_status zentavo_pairer_new(const zentavo_pairer_options* options, zentavo_pairer** pairer, zentavo_error* error);
/* Each stream's frames in their order, with their first sample's time on zentavo_now_ns()'s clock. */
zentavo_status zentavo_pairer_push_far_end(zentavo_pairer* pairer, const float* far_end, uint64_t time_ns);
zentavo_status zentavo_pairer_push_near_end(zentavo_pairer* pairer, const float* near_end, uint64_t time_ns);
/* The oldest near frame with its far end, or ZENTAVO_NOT_READY while its far end has not come. */
zentavo_status zentavo_pairer_next(zentavo_pairer* pairer, zentavo_pair* pair);
zentavo_status zentavo_pairer_get_statistics(const zentavo_pairer* pairer, zentavo_pairer_statistics* statistics);
void zentavo_pairer_free(zentavo_pairer* pairer);

/* ---- The device commands (ZentavoMicHelper), one call each; options NULL: the defaults. */
typedef struct zentavo_device {
    uint32_t id;
    char uid[ZENTAVO_TEXT_BYTES];
    char name[ZENTAVO_TEXT_BYTES];
} zentavo_device;

typedef struct zentavo_virtual_mic_status {
    int exists;                 /* the rest only when it exists */
    uint32_t device_id;
    char main_sub_device[ZENTAVO_TEXT_BYTES];
    size_t sub_device_count;    /* how many there are; the first ZENTAVO_MAX_SUB_DEVICES are below */
    char sub_devices[ZENTAVO_MAX_SUB_DEVICES][ZENTAVO_TEXT_BYTES];
} zentavo_virtual_mic_status;

/* Up to `capacity` devices into `devices`; *count is how many there are (more than capacity
 * when they did not all fit). */
zentavo_status zentavo_devices_list(const zentavo_options* options, zentavo_device* devices, size_t capacity, size_t* count,
                                    zentavo_error* error);
zentavo_status zentavo_devices_default_input(const zentavo_options* options, zentavo_device* device, zentavo_error* error);
zentavo_status zentavo_devices_set_default_input(const zentavo_options* options, const char* uid, zentavo_error* error);
zentavo_status zentavo_devices_real_microphone(const zentavo_options* options, zentavo_device* device, zentavo_error* error);
zentavo_status zentavo_devices_create_virtual_mic(const zentavo_options* options, const char* loopback_uid, uint32_t* device_id,
                                                  zentavo_error* error);
zentavo_status zentavo_devices_destroy_virtual_mic(const zentavo_options* options, zentavo_error* error);
zentavo_status zentavo_devices_virtual_mic_status(const zentavo_options* options, zentavo_virtual_mic_status* status,
                                                  zentavo_error* error);

#ifdef __cplusplus
}
#endif

#endif /* ZENTAVO_CLIENT_H */
