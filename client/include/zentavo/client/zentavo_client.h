/* The client library for hosts in C and in languages that call C (Swift imports it through the
 * module map beside this header as `import ZentavoClient`). Sessions are opaque handles; every
 * call that can fail returns a zentavo_status and, when `error` is not NULL, fills it with the
 * status, the platform's status where there is one, and a message (with the helper's last lines
 * of standard error where they tell why).
 *
 * The rules of the C++ library hold: a session is used from one thread, but zentavo_*_stop()
 * may be called from any thread and makes a call waiting on another return ZENTAVO_STOPPED; a
 * handle is freed once, after every call on it has returned. Helper paths may be NULL or empty:
 * the helpers are then found beside the running program, else in the installation's helper
 * folder. The helpers inherit this process's environment (ZENTAVO_AUDIO_SIM, say), and the
 * "_with" calls add a session's or a command's own (zentavo_options). */
#ifndef ZENTAVO_CLIENT_H
#define ZENTAVO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZENTAVO_SAMPLE_RATE_HZ 16000
#define ZENTAVO_FRAME_SAMPLES 160
#define ZENTAVO_TEXT_BYTES 512
#define ZENTAVO_MAX_SUB_DEVICES 8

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
    ZENTAVO_LOST_STEP              /* the filter session lost its step: end it and start a new one */
} zentavo_status;

typedef struct zentavo_error {
    zentavo_status status;
    int64_t platform_status; /* ZENTAVO_PLATFORM_STATUS only */
    char message[1024];      /* UTF-8, always terminated, cut at a character boundary */
} zentavo_error;

/* "ZENTAVO_OK", "ZENTAVO_MISUSE", ...: the status's name. */
const char* zentavo_status_name(zentavo_status status);

/* A cancel token: zentavo_cancel_trigger(), from any thread, makes a start or a device command
 * given the token return ZENTAVO_STOPPED at once (its helper ended), and every later one too. A
 * started session is stopped with its own zentavo_*_stop(). Freed once, after every call given it
 * has returned. */
typedef struct zentavo_cancel zentavo_cancel;
zentavo_cancel* zentavo_cancel_new(void); /* NULL when out of memory */
void zentavo_cancel_trigger(zentavo_cancel* cancel);
void zentavo_cancel_free(zentavo_cancel* cancel);

/* How a session starts or a device command runs. All zero (zentavo_options options = {0};) is
 * every default; the strings are read during the call only. */
typedef struct zentavo_options {
    const char* helper_path;         /* NULL or "": found beside the program, else in the installation */
    const char* const* environment;  /* NULL, or "NAME=value" entries ending with a NULL entry: added
                                        to the helper's environment (ZENTAVO_AUDIO_SIM=..., say) */
    int start_timeout_ms;            /* a session's wait for its start; <= 0: 10000 */
    int reply_timeout_ms;            /* a filter's frame and end, a capture's frame (<= 0: 2000); a
                                        device command's whole run (<= 0: 30000) */
    zentavo_cancel* cancel;          /* NULL, or a token that stops the start or the device command */
} zentavo_options;

/* The echo filter (ZentavoAecHelper): 10 ms frames of ZENTAVO_FRAME_SAMPLES mono floats. */
typedef struct zentavo_filter zentavo_filter;

/* delay_ms < 0: the helper's default (80). */
zentavo_status zentavo_filter_start(const char* helper_path, int delay_ms, zentavo_filter** filter, zentavo_error* error);
/* The same with the helper's tuning: profile "default" or "duplex" (NULL: the default), and
 * capture_delay_ms from 0 to 20 ms of capture alignment (< 0: none); other values are misuse. */
zentavo_status zentavo_filter_start_tuned(const char* helper_path, int delay_ms, const char* profile, int capture_delay_ms,
                                          zentavo_filter** filter, zentavo_error* error);
/* The same with options (NULL: the defaults). */
zentavo_status zentavo_filter_start_with(const zentavo_options* options, int delay_ms, const char* profile,
                                         int capture_delay_ms, zentavo_filter** filter, zentavo_error* error);
/* One 10 ms step: the far-end frame, the near-end frame, and the cleaned near-end frame back. */
zentavo_status zentavo_filter_process(zentavo_filter* filter, const float* far_end, const float* near_end, float* cleaned,
                                      zentavo_error* error);
/* Ends the stream; *exit_code (when not NULL) is the helper's exit status, or -1 for a signal.
 * After zentavo_filter_stop() (before or during it) it returns ZENTAVO_STOPPED within a short
 * grace; called again, it gives the exit code. */
zentavo_status zentavo_filter_end(zentavo_filter* filter, int* exit_code, zentavo_error* error);
/* From any thread: ends the helper at once. */
void zentavo_filter_stop(zentavo_filter* filter);
int zentavo_filter_pid(const zentavo_filter* filter);
/* Ends a helper still running (briefly) and frees the handle; NULL is fine. */
void zentavo_filter_free(zentavo_filter* filter);

/* The incoming capture (ZentavoMicHelper capture-incoming). */
typedef struct zentavo_capture zentavo_capture;

zentavo_status zentavo_capture_start(const char* helper_path, const int32_t* excluded_pids, size_t excluded_count, int mute,
                                     zentavo_capture** capture, zentavo_error* error);
/* The same with options (NULL: the defaults); reply_timeout_ms is a frame's when timeout_ms < 0. */
zentavo_status zentavo_capture_start_with(const zentavo_options* options, const int32_t* excluded_pids, size_t excluded_count,
                                          int mute, zentavo_capture** capture, zentavo_error* error);
/* The next ZENTAVO_FRAME_SAMPLES samples, waiting at most timeout_ms (< 0: the library's default). */
zentavo_status zentavo_capture_read_frame(zentavo_capture* capture, float* frame, int timeout_ms, zentavo_error* error);
/* From any thread: stops the capture and waits for it to end. */
zentavo_status zentavo_capture_stop(zentavo_capture* capture, zentavo_error* error);
int zentavo_capture_pid(const zentavo_capture* capture);
void zentavo_capture_free(zentavo_capture* capture);

/* The device commands (ZentavoMicHelper), one call each; each has a "_with" form that takes
 * options (NULL: the defaults) in place of the helper path. */
typedef struct zentavo_device {
    uint32_t id;
    char uid[ZENTAVO_TEXT_BYTES];
    char name[ZENTAVO_TEXT_BYTES];
} zentavo_device;

/* Up to `capacity` devices into `devices`; *count is how many there are (more than capacity
 * when they did not all fit). */
zentavo_status zentavo_devices_list(const char* helper_path, zentavo_device* devices, size_t capacity, size_t* count,
                                    zentavo_error* error);
zentavo_status zentavo_devices_list_with(const zentavo_options* options, zentavo_device* devices, size_t capacity,
                                         size_t* count, zentavo_error* error);
zentavo_status zentavo_devices_default_input(const char* helper_path, zentavo_device* device, zentavo_error* error);
zentavo_status zentavo_devices_default_input_with(const zentavo_options* options, zentavo_device* device, zentavo_error* error);
zentavo_status zentavo_devices_set_default_input(const char* helper_path, const char* uid, zentavo_error* error);
zentavo_status zentavo_devices_set_default_input_with(const zentavo_options* options, const char* uid, zentavo_error* error);
zentavo_status zentavo_devices_real_microphone(const char* helper_path, zentavo_device* device, zentavo_error* error);
zentavo_status zentavo_devices_real_microphone_with(const zentavo_options* options, zentavo_device* device, zentavo_error* error);
zentavo_status zentavo_devices_create_virtual_mic(const char* helper_path, const char* loopback_uid, uint32_t* device_id,
                                                  zentavo_error* error);
zentavo_status zentavo_devices_create_virtual_mic_with(const zentavo_options* options, const char* loopback_uid,
                                                       uint32_t* device_id, zentavo_error* error);
zentavo_status zentavo_devices_destroy_virtual_mic(const char* helper_path, zentavo_error* error);
zentavo_status zentavo_devices_destroy_virtual_mic_with(const zentavo_options* options, zentavo_error* error);

typedef struct zentavo_virtual_mic_status {
    int exists;                 /* the rest only when it exists */
    uint32_t device_id;
    char main_sub_device[ZENTAVO_TEXT_BYTES];
    size_t sub_device_count;    /* how many there are; the first ZENTAVO_MAX_SUB_DEVICES are below */
    char sub_devices[ZENTAVO_MAX_SUB_DEVICES][ZENTAVO_TEXT_BYTES];
} zentavo_virtual_mic_status;

zentavo_status zentavo_devices_virtual_mic_status(const char* helper_path, zentavo_virtual_mic_status* status,
                                                  zentavo_error* error);
zentavo_status zentavo_devices_virtual_mic_status_with(const zentavo_options* options, zentavo_virtual_mic_status* status,
                                                       zentavo_error* error);

#ifdef __cplusplus
}
#endif

#endif /* ZENTAVO_CLIENT_H */
