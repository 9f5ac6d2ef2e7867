/* The C interface from a C program, as a host in C (or Swift through it) uses it: the filter,
 * the capture and the device commands on a simulated machine, and how failures read. It exits
 * with 0 when all holds, else prints what did not. */

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zentavo/client/zentavo_client.h"

/* Counts failed checks over the whole run, and main turns it into the exit code. It needs no lock,
   because the one extra thread, triggerSoon, makes no checks. */
static int failures = 0;

/* Counts and prints a failure but does not leave the function, hence the explicit returns where a
   missing handle would make the rest meaningless. The condition is evaluated once and before the
   message's arguments, so a call in it can fill the error that the message prints. The do-while
   makes the macro a single statement. */
#define CHECK(condition, ...)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            ++failures;                                            \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                          \
            fputc('\n', stderr);                                   \
        }                                                          \
    } while (0)

/* Runs the given number of steps with a tone as far end and the same tone at half level as its
   echo, then checks misuse, statistics and the ordered end. The statistics line is checked only
   from 500 steps on, so the run of 510 covers it and the run of 100 does not. */
static void filterCleansFrames(const char* helper, const char* profile, int captureDelayMs, int steps) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    zentavo_filter_options options = {0};
    options.helper.helper_path = helper;
    options.delay_ms = 40;
    options.profile = profile;
    options.capture_delay_ms = captureDelayMs;
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_OK, "%s", error.message);
    if (!filter) return;
    CHECK(zentavo_filter_pid(filter) > 0, "no pid");
    float far[ZENTAVO_FRAME_SAMPLES], near[ZENTAVO_FRAME_SAMPLES], cleaned[ZENTAVO_FRAME_SAMPLES];
    for (int frame = 0; frame < steps; ++frame) {
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) {
            /* The phase runs on across frames, so the tone has no jump at a frame's edge: the
               second frame starts at sample 160, with sinf(16). */
            far[n] = 0.3f * sinf(0.1f * (float)(frame * ZENTAVO_FRAME_SAMPLES + n));
            near[n] = 0.5f * far[n];
        }
        /* Even steps take the single call and odd ones the three calls it can be split into, so
           one session must accept both in turn. */
        if (frame % 2 == 0) {
            CHECK(zentavo_filter_process(filter, far, near, cleaned, &error) == ZENTAVO_OK, "%s", error.message);
        } else {
            /* The same step in parts. */
            CHECK(zentavo_filter_send_far_end(filter, far, &error) == ZENTAVO_OK, "%s", error.message);
            CHECK(zentavo_filter_send_near_end(filter, near, &error) == ZENTAVO_OK, "%s", error.message);
            CHECK(zentavo_filter_receive(filter, cleaned, -1, &error) == ZENTAVO_OK, "%s", error.message);
        }
    }
    /* The refused call must leave nothing behind: the receive after it still finds no frame in
       flight, and the statistics below count none. */
    CHECK(zentavo_filter_process(filter, NULL, near, cleaned, &error) == ZENTAVO_MISUSE, "a missing frame");
    CHECK(zentavo_filter_receive(filter, cleaned, 0, &error) == ZENTAVO_MISUSE, "no frame in flight: %s",
          zentavo_status_name(error.status));
    zentavo_filter_statistics statistics;
    CHECK(zentavo_filter_get_statistics(filter, &statistics) == ZENTAVO_OK, "statistics");
    CHECK(statistics.frames_in_flight == 0 && statistics.late_frames_dropped == 0, "%zu in flight, %llu late",
          statistics.frames_in_flight, (unsigned long long)statistics.late_frames_dropped);
    if (steps >= 500) {
        /* The line of the 500th frame is read by the session's own thread: it may come a little later. */
        for (int wait = 0; wait < 400 && statistics.lines == 0; ++wait) {
            /* Looks again every 50 ms, 400 times at most, so a line that never comes fails the
               check below after about 20 s instead of hanging the test. */
            const struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, NULL);
            zentavo_filter_get_statistics(filter, &statistics);
        }
        /* The division rounds down: 510 steps give 510 / 500 = 1 line. */
        CHECK(statistics.lines == (uint64_t)(steps / 500), "%llu statistics lines", (unsigned long long)statistics.lines);
        CHECK(statistics.has_delay && statistics.has_echo_return_loss_enhancement, "the line's items");
    }
    /* Starts at a value the check does not accept, so the exit code has to be written by the call. */
    int exitCode = -2;
    CHECK(zentavo_filter_end(filter, &exitCode, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(exitCode == 0, "exit code %d", exitCode);
    zentavo_filter_free(filter);
}

/* Reads half a second from a capture of the simulated machine, then its events, its stop and a
   refused start. The helper finds the machine through ZENTAVO_AUDIO_SIM, which main must have set
   by now. */
static void captureStreamsFrames(const char* helper) {
    zentavo_error error;
    zentavo_capture* capture = NULL;
    /* The test's own process is asked to be left out. The event below must count it as requested,
       but count no excluded object for it. */
    const int32_t excluded[] = {(int32_t)getpid()};
    zentavo_capture_options options = {0};
    options.helper.helper_path = helper;
    options.excluded_pids = excluded;
    options.excluded_count = 1;
    options.backlog_ms = 500;
    CHECK(zentavo_capture_start(&options, &capture, &error) == ZENTAVO_OK, "%s", error.message);
    if (!capture) return;
    zentavo_capture_frame frame;
    double energy = 0.0;
    for (int i = 0; i < 50; ++i) {
        CHECK(zentavo_capture_read(capture, &frame, 2000, &error) == ZENTAVO_OK, "%s", error.message);
        /* The frames must follow one another without a gap: frame 3 starts at sample 480. They
           carry no time, because frame_times was not asked for. */
        CHECK(frame.first_sample == (uint64_t)i * ZENTAVO_FRAME_SAMPLES && !frame.has_time, "frame %d", i);
        /* Summed over the frames because a capture of pure silence would deliver them just as
           punctually; only the energy shows that the tones arrived. */
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) energy += (double)frame.samples[n] * frame.samples[n];
    }
    CHECK(energy > 0.0, "the tones come through");
    zentavo_capture_event event;
    /* The events are taken in the order in which they were queued, so these three checks also fix
       the order of the helper's opening lines. */
    CHECK(zentavo_capture_next_event(capture, &event) == ZENTAVO_OK && event.kind == ZENTAVO_EVENT_EXCLUDING &&
              event.excluded_objects == 0 && event.requested_pids == 1,
          "%s", event.line);
    CHECK(zentavo_capture_next_event(capture, &event) == ZENTAVO_OK && event.kind == ZENTAVO_EVENT_TAP_FORMAT, "%s", event.line);
    CHECK(zentavo_capture_next_event(capture, &event) == ZENTAVO_OK && event.kind == ZENTAVO_EVENT_STARTED, "%s", event.line);
    CHECK(zentavo_capture_stop(capture, &error) == ZENTAVO_OK, "%s", error.message);
    /* A read after the stop says that the capture was stopped, and it does not count as a frame:
       the statistics below still show 50. */
    CHECK(zentavo_capture_read(capture, &frame, 10, &error) == ZENTAVO_STOPPED, "%s", zentavo_status_name(error.status));
    zentavo_capture_statistics statistics;
    CHECK(zentavo_capture_get_statistics(capture, &statistics) == ZENTAVO_OK && statistics.frames_read == 50, "frames read");
    zentavo_capture_free(capture);

    /* The variable still holds the freed handle here, so the check for NULL shows that a refused
       start clears the caller's handle and does not leave the old address in it. */
    options.backlog_ms = 99;
    CHECK(zentavo_capture_start(&options, &capture, &error) == ZENTAVO_MISUSE && capture == NULL, "a backlog below 100 ms: %s",
          zentavo_status_name(error.status));
}

/* Walks a virtual microphone through its life on the simulated machine: created, refused a second
   time, looked up, destroyed, gone. The steps depend on each other, since each one expects the
   state that the calls before it left. */
static void deviceCommandsAnswer(const char* helper) {
    zentavo_error error;
    zentavo_options at = {0};
    at.helper_path = helper;
    /* Room for two devices on a machine with six: the count must still give the full number, so
       that a caller can see that its array was too small. */
    zentavo_device devices[2];
    size_t count = 0;
    CHECK(zentavo_devices_list(&at, devices, 2, &count, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(count == 6, "%zu devices", count); /* the demo machine's six, two of them copied */
    CHECK(strcmp(devices[1].uid, "BuiltInMicrophoneDevice") == 0, "%s", devices[1].uid);
    zentavo_device microphone;
    CHECK(zentavo_devices_real_microphone(&at, &microphone, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(strcmp(microphone.name, "MacBook Pro Microphone") == 0, "%s", microphone.name);
    uint32_t id = 0;
    CHECK(zentavo_devices_create_virtual_mic(&at, "BlackHole2ch_UID", &id, &error) == ZENTAVO_OK, "%s", error.message);
    /* Creating it twice is refused. The status further down is compared with id after this call,
       so the failed attempt must not leave another number in it. */
    CHECK(zentavo_devices_create_virtual_mic(&at, "BlackHole2ch_UID", &id, &error) == ZENTAVO_PLATFORM_STATUS,
          "%s", zentavo_status_name(error.status));
    /* The platform's own status number comes through beside the general ZENTAVO_PLATFORM_STATUS,
       so a caller can tell platform failures apart. */
    CHECK(error.platform_status == 1852797029, "%lld", (long long)error.platform_status);
    zentavo_virtual_mic_status status;
    CHECK(zentavo_devices_virtual_mic_status(&at, &status, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(status.exists && status.device_id == id, "exists %d, device %u", status.exists, (unsigned)status.device_id);
    CHECK(status.sub_device_count == 1 && strcmp(status.sub_devices[0], "BlackHole2ch_UID") == 0 &&
              strcmp(status.main_sub_device, "BlackHole2ch_UID") == 0,
          "%zu sub-devices, main %s", status.sub_device_count, status.main_sub_device);
    CHECK(zentavo_devices_destroy_virtual_mic(&at, &error) == ZENTAVO_OK, "%s", error.message);
    /* Asking about a microphone that is not there succeeds and answers that it does not exist,
       while destroying it again is an error of its own, ZENTAVO_NOT_FOUND. */
    CHECK(zentavo_devices_virtual_mic_status(&at, &status, &error) == ZENTAVO_OK && !status.exists, "%s", error.message);
    CHECK(zentavo_devices_destroy_virtual_mic(&at, &error) == ZENTAVO_NOT_FOUND, "%s", zentavo_status_name(error.status));
    CHECK(zentavo_devices_set_default_input(&at, "no-such-device", &error) == ZENTAVO_NOT_FOUND, "%s", error.message);
}

/* Spoils one option at a time in the same struct and puts it right before the next, so each
   refusal has a single cause. */
static void failuresSayWhy(void) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    zentavo_filter_options options = {0};
    options.helper.helper_path = "/no/such/helper";
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_START_FAILED, "%s", zentavo_status_name(error.status));
    CHECK(filter == NULL, "no handle on failure");
    /* The message has to name the path, so that a user can see which helper could not be started. */
    CHECK(strstr(error.message, "/no/such/helper") != NULL, "%s", error.message);
    /* A tuning the helper has not got is refused before anything starts. */
    options.profile = "loud";
    /* The helper's path still leads nowhere. That the answer is now ZENTAVO_MISUSE and no longer
       ZENTAVO_START_FAILED shows that the options are checked first. */
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_MISUSE, "%s", zentavo_status_name(error.status));
    options.profile = NULL;
    /* One above the largest capture delay that the filter takes, 20 ms. */
    options.capture_delay_ms = 21;
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_MISUSE, "%s", zentavo_status_name(error.status));
    options.capture_delay_ms = 0;
    options.delay_ms = -1;
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_MISUSE, "%s", zentavo_status_name(error.status));
    CHECK(filter == NULL, "no handle on misuse");
    CHECK(zentavo_filter_start(&options, NULL, &error) == ZENTAVO_MISUSE, "no place for the handle");
    CHECK(strcmp(zentavo_status_name(ZENTAVO_TIMED_OUT), "ZENTAVO_TIMED_OUT") == 0, "names");
    CHECK(strcmp(zentavo_status_name(ZENTAVO_LOST_STEP), "ZENTAVO_LOST_STEP") == 0, "names");
    CHECK(strcmp(zentavo_status_name(ZENTAVO_NOT_READY), "ZENTAVO_NOT_READY") == 0, "names");
    zentavo_filter_statistics statistics;
    CHECK(zentavo_filter_get_statistics(NULL, &statistics) == ZENTAVO_MISUSE, "no handle");
    const uint64_t before = zentavo_now_ns();
    CHECK(zentavo_now_ns() >= before && before > 0, "the clock");
    /* Freeing nothing must be allowed, as with free(). There is no result to check: it is enough
       that the calls return. */
    zentavo_filter_free(NULL);
    zentavo_capture_free(NULL);
    zentavo_pairer_free(NULL);
}

/* Uses the monotonic clock, so that setting the wall clock does not disturb the time limits
   checked with it. The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2
   - 0.8 = 1.2 s. */
static double secondsSince(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* A folder for stand-in helpers, and a stand-in helper in it: a shell script. */
static char scratch[64];

/* Must run before the first makeScript. mkdtemp writes the folder's real name over the six X,
   which is why scratch is a writable array. */
static void makeScratch(void) {
    snprintf(scratch, sizeof scratch, "/tmp/zentavo-c-test-XXXXXX");
    CHECK(mkdtemp(scratch) != NULL, "no scratch folder");
}

/* Writes the script into the scratch folder and leaves its full path in the caller's buffer, to be
   used as helper_path. */
static void makeScript(char* path, size_t size, const char* name, const char* body) {
    snprintf(path, size, "%s/%s", scratch, name);
    FILE* script = fopen(path, "w");
    CHECK(script != NULL, "cannot write %s", path);
    if (!script) return;
    fprintf(script, "#!/bin/sh\n%s\n", body);
    /* Closed before anyone runs it, since until then the text may still sit in the stream's
       buffer. The mode after it makes the file executable, as a helper has to be. */
    fclose(script);
    chmod(path, 0755);
}

static void removeScratch(void) {
    char command[128];
    snprintf(command, sizeof command, "rm -rf '%s'", scratch);
    CHECK(system(command) == 0, "%s", command);
}

/* Thread body that pulls the token after 300 ms, by which time the main thread should be waiting
   inside the call to be stopped. */
static void* triggerSoon(void* cancel) {
    const struct timespec pause = {0, 300 * 1000 * 1000};
    nanosleep(&pause, NULL);
    zentavo_cancel_trigger(cancel);
    return NULL;
}

/* Options: the helper's environment per call, time limits per call, and a token that stops a
 * start or a device command that waits. */
static void optionsTakeEffect(const char* micHelper, const char* machine) {
    zentavo_error error;
    char simulated[600];
    snprintf(simulated, sizeof simulated, "ZENTAVO_AUDIO_SIM=%s", machine);
    /* A list of NAME=value entries that ends with NULL. It is the only thing here that names the
       machine, so finding its six devices shows that the entry reached the helper. */
    const char* environment[] = {simulated, NULL};
    zentavo_options options = {0};
    options.helper_path = micHelper;
    options.environment = environment;
    zentavo_device devices[8];
    size_t count = 0;
    CHECK(zentavo_devices_list(&options, devices, 8, &count, &error) == ZENTAVO_OK && count == 6, "%s (%zu devices)",
          error.message, count);
    /* An entry without a name before the equals sign is refused as misuse. */
    const char* broken[] = {"=value", NULL};
    options.environment = broken;
    CHECK(zentavo_devices_list(&options, devices, 8, &count, &error) == ZENTAVO_MISUSE, "%s",
          zentavo_status_name(error.status));

    char hanging[600];
    /* Never says that it started and never answers. With exec the sleep takes the shell's place,
       so ending the helper's process ends the sleep too and leaves no child behind. */
    makeScript(hanging, sizeof hanging, "hanging-helper", "exec sleep 60");
    zentavo_options limited = {0};
    limited.helper_path = hanging;
    limited.start_timeout_ms = 300;
    limited.reply_timeout_ms = 300;
    /* The clock is started once for both calls that follow, so the 5 s bound below covers two
       waits of about 300 ms each and leaves room for a slow machine. */
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    CHECK(zentavo_devices_list(&limited, devices, 8, &count, &error) == ZENTAVO_TIMED_OUT, "%s",
          zentavo_status_name(error.status));
    zentavo_filter* filter = NULL;
    zentavo_filter_options limitedFilter = {0};
    limitedFilter.helper = limited;
    /* The same silent helper reads differently by call: a device command times out, while a filter
       reports a failed start and names the limit in its message. */
    CHECK(zentavo_filter_start(&limitedFilter, &filter, &error) == ZENTAVO_START_FAILED &&
              strstr(error.message, "within 300 ms") != NULL,
          "%s", error.message);
    CHECK(secondsSince(&start) < 5.0, "the time limits of the call, not the defaults: %.1f s", secondsSince(&start));

    zentavo_cancel* cancel = zentavo_cancel_new();
    zentavo_options cancellable = {0};
    cancellable.helper_path = hanging;
    cancellable.cancel = cancel;
    pthread_t trigger;
    pthread_create(&trigger, NULL, triggerSoon, cancel);
    clock_gettime(CLOCK_MONOTONIC, &start);
    zentavo_filter_options cancellableFilter = {0};
    cancellableFilter.helper = cancellable;
    CHECK(zentavo_filter_start(&cancellableFilter, &filter, &error) == ZENTAVO_STOPPED, "%s",
          zentavo_status_name(error.status));
    CHECK(secondsSince(&start) < 5.0, "a cancelled start waits %.1f s", secondsSince(&start));
    /* Joined before the token is used further or freed, since the thread holds a pointer to it. */
    pthread_join(trigger, NULL);
    /* A pulled token stays pulled: this command is stopped by the same token without a second
       trigger. */
    CHECK(zentavo_devices_list(&cancellable, devices, 8, &count, &error) == ZENTAVO_STOPPED, "%s",
          zentavo_status_name(error.status));
    zentavo_cancel_free(cancel);

    /* A fresh token, because the old one would stop the command before it had waited at all. This
       part is about a device command that is already waiting when the token is pulled. */
    cancel = zentavo_cancel_new();
    cancellable.cancel = cancel;
    pthread_create(&trigger, NULL, triggerSoon, cancel);
    clock_gettime(CLOCK_MONOTONIC, &start);
    CHECK(zentavo_devices_list(&cancellable, devices, 8, &count, &error) == ZENTAVO_STOPPED, "%s",
          zentavo_status_name(error.status));
    CHECK(secondsSince(&start) < 5.0, "a cancelled device command waits %.1f s", secondsSince(&start));
    pthread_join(trigger, NULL);
    zentavo_cancel_free(cancel);
}

static void fillFrame(float* frame, float value) {
    for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) frame[n] = value;
}

/* A stand-in filter that gives every near-end frame back as its cleaned frame (so a frame says
 * which step it is of) and holds step 3 until a file exists: a timed-out step, then the next
 * step gets its own frame. Another that reads but never answers: the step is lost for good. */
static void filterNeverSlips(void) {
    char go[200], body[1200], stepping[600], deaf[600];
    snprintf(go, sizeof go, "%s/go", scratch);
    /* Each round reads 648 bytes, an 8-byte header and the 640 bytes of 160 far-end floats, then
       the near end's header, and answers with a header and the near end's 640 bytes unchanged. The
       fullblock flag makes dd wait for the whole block, as a read from a pipe may return less and
       shift everything after it. */
    snprintf(body, sizeof body,
             "echo started >&2\n"
             "n=0\n"
             "while :; do\n"
             "  [ \"$(dd bs=648 count=1 iflag=fullblock 2>/dev/null | wc -c)\" -eq 648 ] || exit 0\n"
             "  dd bs=8 count=1 iflag=fullblock of=/dev/null 2>/dev/null\n"
             "  if [ $n -eq 3 ]; then while [ ! -e '%s' ]; do sleep 0.02; done; fi\n"
             "  printf '\\003\\000\\000\\000\\240\\000\\000\\000'\n"
             "  dd bs=640 count=1 iflag=fullblock 2>/dev/null || exit 0\n"
             "  n=$((n + 1))\n"
             "done",
             go);
    makeScript(stepping, sizeof stepping, "stepping-filter", body);
    zentavo_error error;
    zentavo_filter* filter = NULL;
    zentavo_filter_options options = {0};
    options.helper.helper_path = stepping;
    /* Long enough for an ordinary step, which starts several small processes in the script, yet it
       is also how long step 3 waits before it gives up. */
    options.helper.reply_timeout_ms = 1500;
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_OK, "%s", error.message);
    if (!filter) return;
    float far[ZENTAVO_FRAME_SAMPLES], near[ZENTAVO_FRAME_SAMPLES], cleaned[ZENTAVO_FRAME_SAMPLES];
    fillFrame(far, 0.0f);
    for (int step = 0; step < 8; ++step) {
        /* Creating the file lets the script go on, so the late answer to step 3 arrives first and
           that to step 4 behind it. The session has to drop the first and hand out the second. */
        if (step == 4) fclose(fopen(go, "w"));
        fillFrame(near, (float)step);
        const zentavo_status status = zentavo_filter_process(filter, far, near, cleaned, &error);
        if (step == 3) {
            CHECK(status == ZENTAVO_TIMED_OUT, "step 3: %s", zentavo_status_name(status));
            continue;
        }
        CHECK(status == ZENTAVO_OK, "step %d: %s", step, error.message);
        /* The near end is filled with the step's number, so a session that had slipped by one
           would return 3 at step 4. After a failed step the frame is not looked at, to avoid a
           second failure with the same cause. */
        CHECK(status != ZENTAVO_OK || cleaned[0] == (float)step, "step %d got the frame of step %g", step, cleaned[0]);
    }
    zentavo_filter_statistics statistics;
    zentavo_filter_get_statistics(filter, &statistics);
    CHECK(statistics.late_frames_dropped == 1, "%llu late frames dropped", (unsigned long long)statistics.late_frames_dropped);
    int exitCode = -2;
    CHECK(zentavo_filter_end(filter, &exitCode, &error) == ZENTAVO_OK, "%s", error.message);
    zentavo_filter_free(filter);

    /* Descriptor 3 keeps the output pipe open while cat sends its own output to /dev/null.
       Otherwise the session would see the output end, which is a different failure from a helper
       that stays silent. */
    makeScript(deaf, sizeof deaf, "deaf-filter", "echo started >&2\nexec 3>&1\nexec cat >/dev/null");
    options.helper.helper_path = deaf;
    options.helper.reply_timeout_ms = 20;
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_OK, "%s", error.message);
    if (!filter) return;
    int timeouts = 0;
    zentavo_status status = ZENTAVO_TIMED_OUT;
    /* Each step that times out leaves one more frame unanswered, until
       ZENTAVO_MAX_FRAMES_IN_FLIGHT are out and the next step reports the loss. The bound of 100
       ends the loop if that never happens. */
    while (status == ZENTAVO_TIMED_OUT && timeouts <= 100) {
        status = zentavo_filter_process(filter, far, near, cleaned, &error);
        if (status == ZENTAVO_TIMED_OUT) ++timeouts;
    }
    CHECK(status == ZENTAVO_LOST_STEP && timeouts == ZENTAVO_MAX_FRAMES_IN_FLIGHT, "%s after %d timeouts: %s",
          zentavo_status_name(status), timeouts, error.message);
    /* The loss is final for this session: even a plain send is refused, but the filter can still
       be ended in order. */
    CHECK(zentavo_filter_send_far_end(filter, far, &error) == ZENTAVO_LOST_STEP, "%s", zentavo_status_name(error.status));
    CHECK(zentavo_filter_end(filter, &exitCode, &error) == ZENTAVO_OK, "%s", error.message);
    zentavo_filter_free(filter);
}

/* A stand-in capture with clock lines, a drop and a rebuild: every frame's time, and the events
 * typed, through the queue. */
static void captureFramesCarryTheirTimes(void) {
    char clocked[600];
    /* Each head gives 3200 bytes, which is 800 float samples or five frames, and each clock line
       precedes the audio it dates. The second fits the drop: 1.000 s + 0.050 s of audio + 3.000 s
       lost = 4.050 s at sample 800. The clock and backlog lines depend on environment variables,
       so they show that the options reached the helper. The closing sleep keeps the capture
       running while the test reads. */
    makeScript(clocked, sizeof clocked, "clocked-capture",
               "echo 'excluding 0 of 0 pids (rest have no audio objects), mute=false' >&2\n"
               "echo 'tap format: 48000.0 Hz, 2 ch' >&2\n"
               "echo started >&2\n"
               "clock() { [ \"$ZENTAVO_CAPTURE_CLOCK\" != 1 ] || echo \"clock: sample $1 at $2 ns\" >&2; }\n"
               "clock 0 1000000000\n"
               "head -c 3200 /dev/zero\n"
               "echo 'dropped: 3.000 s of audio that the reader did not take in time' >&2\n"
               "clock 800 4050000000\n"
               "head -c 3200 /dev/zero\n"
               "echo 'device rebuilt: over Speakers, because the default output changed' >&2\n"
               "echo \"backlog=${ZENTAVO_CAPTURE_BACKLOG_MS:-none}\" >&2\n"
               "exec sleep 60");
    zentavo_error error;
    zentavo_capture* capture = NULL;
    zentavo_capture_options options = {0};
    options.helper.helper_path = clocked;
    options.frame_times = 1;
    options.backlog_ms = 250;
    CHECK(zentavo_capture_start(&options, &capture, &error) == ZENTAVO_OK, "%s", error.message);
    if (!capture) return;
    zentavo_capture_frame frame;
    for (int i = 0; i < 10; ++i) {
        CHECK(zentavo_capture_read(capture, &frame, -1, &error) == ZENTAVO_OK, "%s", error.message);
        /* Frames count on in steps of 10 ms from the latest clock line: frame 4 is at 1.040 s,
           frame 5 at 4.050 s and frame 7 at 4.070 s. */
        const uint64_t expected = i < 5 ? 1000000000ull + (uint64_t)i * 10000000ull : 4050000000ull + (uint64_t)(i - 5) * 10000000ull;
        CHECK(frame.has_time && frame.time_ns == expected, "frame %d at %llu ns", i, (unsigned long long)frame.time_ns);
    }
    /* A limit of 0 only looks. The helper is still running with nothing more to give, so the
       answer is "not ready" and not an end of the stream. */
    CHECK(zentavo_capture_read(capture, &frame, 0, &error) == ZENTAVO_NOT_READY, "a try with nothing there: %s",
          zentavo_status_name(error.status));
    /* The kinds in the order in which the script prints its lines. The backlog line matches no
       known form and must come through as ZENTAVO_EVENT_OTHER with its text kept. */
    const zentavo_capture_event_kind expected[] = {ZENTAVO_EVENT_EXCLUDING, ZENTAVO_EVENT_TAP_FORMAT, ZENTAVO_EVENT_STARTED,
                                                   ZENTAVO_EVENT_CLOCK,     ZENTAVO_EVENT_DROPPED,    ZENTAVO_EVENT_CLOCK,
                                                   ZENTAVO_EVENT_DEVICE_REBUILT, ZENTAVO_EVENT_OTHER};
    const size_t kinds = sizeof expected / sizeof expected[0];
    zentavo_capture_event events[8];
    size_t taken = 0;
    /* The lines travel on another pipe than the audio, so some may arrive after the last frame was
       read. Waits at most about 20 s for them. */
    for (int wait = 0; wait < 400 && taken < kinds; ++wait) {
        while (taken < kinds && zentavo_capture_next_event(capture, &events[taken]) == ZENTAVO_OK) ++taken;
        const struct timespec pause = {0, 50 * 1000 * 1000};
        if (taken < kinds) nanosleep(&pause, NULL);
    }
    CHECK(taken == kinds, "%zu events", taken);
    for (size_t i = 0; i < taken; ++i) CHECK(events[i].kind == expected[i], "event %zu: %s", i, events[i].line);
    /* The checks inside use positions in the list, which mean something only when all eight events
       are there. */
    if (taken == kinds) {
        CHECK(events[3].sample == 0 && events[3].time_ns == 1000000000ull, "%s", events[3].line);
        CHECK(events[4].seconds == 3.0, "%s", events[4].line);
        /* The device's name and the reason are cut out of the one line, at "over" and at ",
           because". */
        CHECK(strcmp(events[6].output_uid, "Speakers") == 0 && strcmp(events[6].reason, "the default output changed") == 0, "%s",
              events[6].line);
        CHECK(strcmp(events[7].line, "backlog=250") == 0, "%s", events[7].line);
    }
    zentavo_capture_event none;
    CHECK(zentavo_capture_next_event(capture, &none) == ZENTAVO_NOT_READY, "no more events");
    zentavo_capture_statistics statistics;
    CHECK(zentavo_capture_get_statistics(capture, &statistics) == ZENTAVO_OK, "statistics");
    /* The totals must agree with the events: one drop of 3 s, one rebuild, two clock lines, and no
       event lost from the queue. */
    CHECK(statistics.frames_read == 10 && statistics.drops == 1 && statistics.dropped_seconds == 3.0 && statistics.rebuilds == 1 &&
              statistics.clock_lines == 2 && statistics.events_let_go == 0,
          "%llu frames, %llu drops", (unsigned long long)statistics.frames_read, (unsigned long long)statistics.drops);
    CHECK(zentavo_capture_stop(capture, &error) == ZENTAVO_OK, "%s", error.message);
    zentavo_capture_free(capture);
}

/* The pairer: a far end stamped 3 ms after its echo still reaches the filter first. */
static void pairerHoldsTheFarEndFirst(void) {
    zentavo_error error;
    zentavo_pairer* pairer = NULL;
    /* A negative lead is refused without a handle; passing no options at all, as the next call
       does, is allowed and takes the defaults. */
    zentavo_pairer_options wrong = {0};
    wrong.far_lead_us = -1;
    CHECK(zentavo_pairer_new(&wrong, &pairer, &error) == ZENTAVO_MISUSE && pairer == NULL, "%s", zentavo_status_name(error.status));
    CHECK(zentavo_pairer_new(NULL, &pairer, &error) == ZENTAVO_OK, "%s", error.message);
    if (!pairer) return;
    const uint64_t start = 7000000000000ull;
    /* A single click marks the same sample on both sides, number 2000, so its place in the pairs
       shows how the two streams were shifted against each other. */
    const int frames = 50, clickAt = 2000;
    float frame[ZENTAVO_FRAME_SAMPLES];
    long farClick = -1, nearClick = -1, position = 0;
    zentavo_pair pair;
    /* The far end is pushed two rounds behind the near end, so two extra rounds bring in its last
       frames. The pairer has to hold near-end frames back until their far end is there. */
    for (int i = 0; i < frames + 2; ++i) {
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) frame[n] = i * ZENTAVO_FRAME_SAMPLES + n == clickAt ? 1.0f : 0.0f;
        if (i < frames) zentavo_pairer_push_near_end(pairer, frame, start + (uint64_t)i * 10000000ull);
        if (i >= 2) {
            for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) frame[n] = (i - 2) * ZENTAVO_FRAME_SAMPLES + n == clickAt ? 1.0f : 0.0f;
            zentavo_pairer_push_far_end(pairer, frame, start + (uint64_t)(i - 2) * 10000000ull + 3000000ull);
        }
        while (zentavo_pairer_next(pairer, &pair) == ZENTAVO_OK) {
            for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) {
                if (pair.far_end[n] > 0.5f) farClick = position + n;
                if (pair.near_end[n] > 0.5f) nearClick = position + n;
            }
            /* A near-end frame is paired with the far end stamped 5 ms later, which covers the 3
               ms by which the far end's stamps are late and leaves 2 ms of lead. */
            CHECK(pair.offset_ns == 5000000, "offset %lld", (long long)pair.offset_ns);
            position += ZENTAVO_FRAME_SAMPLES;
        }
    }
    /* Those 2 ms are 32 samples at 16 kHz: the far end's click comes out at 1968 and its echo at
       2000. */
    CHECK(farClick >= 0 && nearClick - farClick == 32, "far end at %ld, its echo at %ld", farClick, nearClick);
    zentavo_pairer_statistics statistics;
    /* The last near-end frame would need the far end up to 505 ms after the start, but that ends
       at 503 ms. So 49 of 50 frames are paired, one is held, and no far-end sample had to be
       filled in. */
    CHECK(zentavo_pairer_get_statistics(pairer, &statistics) == ZENTAVO_OK && statistics.pairs == (uint64_t)frames - 1 &&
              statistics.far_samples_filled == 0 && statistics.near_frames_held == 1,
          "%llu pairs", (unsigned long long)statistics.pairs);
    CHECK(zentavo_pairer_next(NULL, &pair) == ZENTAVO_MISUSE, "no handle");
    zentavo_pairer_free(pairer);
}

/* A helper that fails at its start: its last lines come apart from the message, newest last, and
 * when they do not all fit the oldest whole lines go. */
static void failureKeepsTheHelpersLastLines(void) {
    char failing[600];
    /* Prints 40 lines, about 2200 bytes together, meant to be more than error.helper_lines holds,
       and then exits without having said that it started. */
    makeScript(failing, sizeof failing, "failing-helper",
               "i=0; while [ $i -lt 40 ]; do echo \"line $i of a loader that explains itself at some length\" >&2; "
               "i=$((i+1)); done; exit 1");
    zentavo_error error;
    zentavo_filter* filter = NULL;
    zentavo_filter_options options = {0};
    options.helper.helper_path = failing;
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_START_FAILED, "%s", zentavo_status_name(error.status));
    const size_t length = strlen(error.helper_lines);
    CHECK(length > 0 && length < sizeof error.helper_lines, "%zu bytes of lines", length);
    /* Had the text been cut at a byte count, it would most likely begin in the middle of a line. */
    CHECK(strncmp(error.helper_lines, "line ", 5) == 0, "a whole line first: %.40s", error.helper_lines);
    const char* newest = "line 39 of a loader that explains itself at some length";
    /* Compares the end of the text with the newest line. The length is checked first, because
       otherwise the subtraction could point before the buffer. */
    CHECK(length >= strlen(newest) && strcmp(error.helper_lines + length - strlen(newest), newest) == 0, "newest last: %s",
          error.helper_lines);
    CHECK(strstr(error.helper_lines, "line 0 of") == NULL, "the oldest went: %s", error.helper_lines);
    /* A failure without a helper's lines clears them. */
    options.helper.helper_path = "/no/such/helper";
    /* The error struct still holds the lines of the failure before, so an empty string here means
       that the call cleared them. */
    CHECK(zentavo_filter_start(&options, &filter, &error) == ZENTAVO_START_FAILED && error.helper_lines[0] == '\0', "%s",
          error.helper_lines);
}

/* Returns 0 when all checks held, 1 when some failed and 2 for wrong arguments. The order matters:
   the scratch folder must exist before the tests that write scripts, and optionsTakeEffect must
   run before setenv, or its helper could find the machine without the option. */
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: c_interface_test AEC_HELPER MIC_HELPER MACHINE_FILE\n");
        return 2;
    }
    makeScratch();
    /* Before this process names the machine: only the options do. */
    optionsTakeEffect(argv[2], argv[3]);
    filterNeverSlips();
    captureFramesCarryTheirTimes();
    pairerHoldsTheFarEndFirst();
    /* The helpers inherit this process's environment: the simulated machine, with its tones. */
    setenv("ZENTAVO_AUDIO_SIM", argv[3], 1);
    /* 510 steps pass the 500 at which a statistics line is due; the duplex run after it is shorter
       and checks only that the tuned filter answers every step. */
    filterCleansFrames(argv[1], NULL, 0, 510);
    filterCleansFrames(argv[1], "duplex", 5, 100);
    captureStreamsFrames(argv[2]);
    deviceCommandsAnswer(argv[2]);
    failuresSayWhy();
    failureKeepsTheHelpersLastLines();
    removeScratch();
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
