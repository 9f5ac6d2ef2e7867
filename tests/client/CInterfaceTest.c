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

/* Raised by CHECK, which does not stop the program; main turns it into the exit code. */
static int failures = 0;

/* The condition is evaluated once, so it may hold the call under test. The message arguments are
   evaluated after it and only on failure, which is why error.message there belongs to that call.
   The run goes on after a failure, so code that needs a handle has to test for it and return by
   itself. */
#define CHECK(condition, ...)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            ++failures;                                            \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                          \
            fputc('\n', stderr);                                   \
        }                                                          \
    } while (0)

/* Runs one filter from start to free. A NULL profile and a delay of -1 name no tuning. */
static void filterCleansFrames(const char* helper, const char* profile, int captureDelayMs) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    CHECK(zentavo_filter_start_tuned(helper, 40, profile, captureDelayMs, &filter, &error) == ZENTAVO_OK, "%s", error.message);
    if (!filter) return;
    CHECK(zentavo_filter_pid(filter) > 0, "no pid");
    float far[ZENTAVO_FRAME_SAMPLES], near[ZENTAVO_FRAME_SAMPLES], cleaned[ZENTAVO_FRAME_SAMPLES];
    for (int frame = 0; frame < 100; ++frame) {
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) {
            /* The sample index runs on across frames, so the tone has no jump where one frame
               meets the next. */
            far[n] = 0.3f * sinf(0.1f * (float)(frame * ZENTAVO_FRAME_SAMPLES + n));
            near[n] = 0.0f;
        }
        CHECK(zentavo_filter_process(filter, far, near, cleaned, &error) == ZENTAVO_OK, "%s", error.message);
    }
    /* A missing frame is refused without harm to the session: the end below must still succeed
       with exit code 0. */
    CHECK(zentavo_filter_process(filter, NULL, near, cleaned, &error) == ZENTAVO_MISUSE, "a missing frame");
    /* Starts at a value the check below does not accept, so an exit code that was never filled in
       is noticed. */
    int exitCode = -2;
    CHECK(zentavo_filter_end(filter, &exitCode, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(exitCode == 0, "exit code %d", exitCode);
    /* Ending the filter does not release the handle, so the free is still needed. */
    zentavo_filter_free(filter);
}

static void captureStreamsFrames(const char* helper) {
    zentavo_error error;
    zentavo_capture* capture = NULL;
    /* The host names its own process as the one to exclude. */
    const int32_t excluded[] = {(int32_t)getpid()};
    CHECK(zentavo_capture_start(helper, excluded, 1, 0, &capture, &error) == ZENTAVO_OK, "%s", error.message);
    if (!capture) return;
    float frame[ZENTAVO_FRAME_SAMPLES];
    double energy = 0.0;
    for (int i = 0; i < 50; ++i) {
        CHECK(zentavo_capture_read_frame(capture, frame, 2000, &error) == ZENTAVO_OK, "%s", error.message);
        /* Squares are summed so that positive and negative samples cannot cancel out; pure silence
           would leave exactly 0. */
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) energy += (double)frame[n] * frame[n];
    }
    CHECK(energy > 0.0, "the tones come through");
    CHECK(zentavo_capture_stop(capture, &error) == ZENTAVO_OK, "%s", error.message);
    /* The handle stays usable after the stop, until it is freed, and a late read gets a status of
       its own. */
    CHECK(zentavo_capture_read_frame(capture, frame, 10, &error) == ZENTAVO_STOPPED, "%s", zentavo_status_name(error.status));
    zentavo_capture_free(capture);
}

/* The steps build on each other: the virtual microphone made here is found by later calls, then
   destroyed, and must then be gone. Their order cannot be changed freely. */
static void deviceCommandsAnswer(const char* helper) {
    zentavo_error error;
    zentavo_device devices[2];
    size_t count = 0;
    CHECK(zentavo_devices_list(helper, devices, 2, &count, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(count == 6, "%zu devices", count); /* the demo machine's six, two of them copied */
    CHECK(strcmp(devices[1].uid, "BuiltInMicrophoneDevice") == 0, "%s", devices[1].uid);
    zentavo_device microphone;
    CHECK(zentavo_devices_real_microphone(helper, &microphone, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(strcmp(microphone.name, "MacBook Pro Microphone") == 0, "%s", microphone.name);
    uint32_t id = 0;
    CHECK(zentavo_devices_create_virtual_mic(helper, "BlackHole2ch_UID", &id, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(zentavo_devices_create_virtual_mic(helper, "BlackHole2ch_UID", &id, &error) == ZENTAVO_PLATFORM_STATUS,
          "%s", zentavo_status_name(error.status));
    /* The platform's own number comes through in its own field, beside the library's status. */
    CHECK(error.platform_status == 1852797029, "%lld", (long long)error.platform_status);
    zentavo_virtual_mic_status status;
    CHECK(zentavo_devices_virtual_mic_status(helper, &status, &error) == ZENTAVO_OK, "%s", error.message);
    /* id was filled by the first create, so this also fails if the refused second one changed it. */
    CHECK(status.exists && status.device_id == id, "exists %d, device %u", status.exists, (unsigned)status.device_id);
    CHECK(status.sub_device_count == 1 && strcmp(status.sub_devices[0], "BlackHole2ch_UID") == 0 &&
              strcmp(status.main_sub_device, "BlackHole2ch_UID") == 0,
          "%zu sub-devices, main %s", status.sub_device_count, status.main_sub_device);
    CHECK(zentavo_devices_destroy_virtual_mic(helper, &error) == ZENTAVO_OK, "%s", error.message);
    /* A missing virtual microphone is a normal answer to the status question, but an error for the
       destroy that follows. */
    CHECK(zentavo_devices_virtual_mic_status(helper, &status, &error) == ZENTAVO_OK && !status.exists, "%s", error.message);
    CHECK(zentavo_devices_destroy_virtual_mic(helper, &error) == ZENTAVO_NOT_FOUND, "%s", zentavo_status_name(error.status));
    CHECK(zentavo_devices_set_default_input(helper, "no-such-device", &error) == ZENTAVO_NOT_FOUND, "%s", error.message);
}

static void failuresSayWhy(void) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    /* The path does not exist, so the start itself has to fail; the handle must stay NULL and the
       message must name the path. */
    CHECK(zentavo_filter_start("/no/such/helper", -1, &filter, &error) == ZENTAVO_START_FAILED, "%s", zentavo_status_name(error.status));
    CHECK(filter == NULL, "no handle on failure");
    CHECK(strstr(error.message, "/no/such/helper") != NULL, "%s", error.message);
    /* A tuning the helper has not got is refused before anything starts. */
    CHECK(zentavo_filter_start_tuned("/no/such/helper", -1, "loud", -1, &filter, &error) == ZENTAVO_MISUSE, "%s",
          zentavo_status_name(error.status));
    /* 21 is one more than the longest delay the helper takes. */
    CHECK(zentavo_filter_start_tuned("/no/such/helper", -1, NULL, 21, &filter, &error) == ZENTAVO_MISUSE, "%s",
          zentavo_status_name(error.status));
    CHECK(filter == NULL, "no handle on misuse");
    CHECK(strcmp(zentavo_status_name(ZENTAVO_TIMED_OUT), "ZENTAVO_TIMED_OUT") == 0, "names");
    /* Freeing NULL must do nothing, so a host can free without testing its handle first. */
    zentavo_filter_free(NULL);
    zentavo_capture_free(NULL);
}

static double secondsSince(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2 - 0.8 =
       1.2 s. */
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* A stand-in helper that starts and then never answers. */
static void makeHangingHelper(char* path, size_t size) {
    /* mkdtemp fills in the name here, so this has to be a writable array. The script's full path
       goes to the caller's buffer, which removeHangingHelper needs later. */
    char folder[] = "/tmp/zentavo-c-test-XXXXXX";
    CHECK(mkdtemp(folder) != NULL, "no scratch folder");
    snprintf(path, size, "%s/hanging-helper", folder);
    FILE* script = fopen(path, "w");
    CHECK(script != NULL, "cannot write %s", path);
    if (!script) return;
    /* With exec, sleep takes the shell's place, so killing the helper leaves no sleeping child
       behind. */
    fputs("#!/bin/sh\nexec sleep 60\n", script);
    fclose(script);
    chmod(path, 0755);
}

static void removeHangingHelper(const char* path) {
    char folder[600];
    /* Works on a copy, which is cut at its last slash to get the folder. The script goes first,
       because rmdir removes only an empty folder. */
    snprintf(folder, sizeof folder, "%s", path);
    unlink(path);
    *strrchr(folder, '/') = '\0';
    rmdir(folder);
}

static void* triggerSoon(void* cancel) {
    /* 300 ms gives the main thread time to get into the call that is to be stopped. */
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
    /* The list ends with NULL, as it has no count. The options hold pointers, so these arrays must
       outlive the calls that use them. */
    const char* environment[] = {simulated, NULL};
    zentavo_options options = {0};
    options.helper_path = micHelper;
    options.environment = environment;
    zentavo_device devices[8];
    size_t count = 0;
    CHECK(zentavo_devices_list_with(&options, devices, 8, &count, &error) == ZENTAVO_OK && count == 6, "%s (%zu devices)",
          error.message, count);
    /* An entry with no name before the equals sign is refused as misuse. */
    const char* broken[] = {"=value", NULL};
    options.environment = broken;
    CHECK(zentavo_devices_list_with(&options, devices, 8, &count, &error) == ZENTAVO_MISUSE, "%s",
          zentavo_status_name(error.status));

    char hanging[600];
    makeHangingHelper(hanging, sizeof hanging);
    zentavo_options limited = {0};
    limited.helper_path = hanging;
    limited.start_timeout_ms = 300;
    limited.reply_timeout_ms = 300;
    struct timespec start;
    /* One clock covers both calls, which should take about 0.6 s together. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    CHECK(zentavo_devices_list_with(&limited, devices, 8, &count, &error) == ZENTAVO_TIMED_OUT, "%s",
          zentavo_status_name(error.status));
    zentavo_filter* filter = NULL;
    /* A start that runs out of time reads as a failed start that names its limit, whereas the
       device command above reports ZENTAVO_TIMED_OUT. */
    CHECK(zentavo_filter_start_with(&limited, -1, NULL, -1, &filter, &error) == ZENTAVO_START_FAILED &&
              strstr(error.message, "within 300 ms") != NULL,
          "%s", error.message);
    CHECK(secondsSince(&start) < 5.0, "the time limits of the call, not the defaults: %.1f s", secondsSince(&start));

    zentavo_cancel* cancel = zentavo_cancel_new();
    /* No time limits are set here, so an early return is the token's doing. */
    zentavo_options cancellable = {0};
    cancellable.helper_path = hanging;
    cancellable.cancel = cancel;
    pthread_t trigger;
    pthread_create(&trigger, NULL, triggerSoon, cancel);
    clock_gettime(CLOCK_MONOTONIC, &start);
    CHECK(zentavo_filter_start_with(&cancellable, -1, NULL, -1, &filter, &error) == ZENTAVO_STOPPED, "%s",
          zentavo_status_name(error.status));
    CHECK(secondsSince(&start) < 5.0, "a cancelled start waits %.1f s", secondsSince(&start));
    /* The thread has to be finished before the token is freed, as it may still be inside the
       trigger. */
    pthread_join(trigger, NULL);
    /* No thread triggers anything now: the token stays cancelled, so a new call with it is stopped
       too. */
    CHECK(zentavo_devices_list_with(&cancellable, devices, 8, &count, &error) == ZENTAVO_STOPPED, "%s",
          zentavo_status_name(error.status));
    zentavo_cancel_free(cancel);

    /* A fresh token is needed, because the used one would stop the command before it ever waited. */
    cancel = zentavo_cancel_new();
    cancellable.cancel = cancel;
    pthread_create(&trigger, NULL, triggerSoon, cancel);
    clock_gettime(CLOCK_MONOTONIC, &start);
    CHECK(zentavo_devices_list_with(&cancellable, devices, 8, &count, &error) == ZENTAVO_STOPPED, "%s",
          zentavo_status_name(error.status));
    CHECK(secondsSince(&start) < 5.0, "a cancelled device command waits %.1f s", secondsSince(&start));
    pthread_join(trigger, NULL);
    zentavo_cancel_free(cancel);
    removeHangingHelper(hanging);
}

int main(int argc, char** argv) {
    /* A wrong call exits with 2, apart from the 1 for failed checks. */
    if (argc != 4) {
        fprintf(stderr, "usage: c_interface_test AEC_HELPER MIC_HELPER MACHINE_FILE\n");
        return 2;
    }
    /* Before this process names the machine: only the options do. */
    optionsTakeEffect(argv[2], argv[3]);
    /* The helpers inherit this process's environment: the simulated machine, with its tones. */
    setenv("ZENTAVO_AUDIO_SIM", argv[3], 1);
    /* Once with no tuning and once with both, through the same steps. */
    filterCleansFrames(argv[1], NULL, -1);
    filterCleansFrames(argv[1], "duplex", 5);
    captureStreamsFrames(argv[2]);
    deviceCommandsAnswer(argv[2]);
    failuresSayWhy();
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
