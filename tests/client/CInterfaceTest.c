/* The C interface from a C program, as a host in C (or Swift through it) uses it: the filter,
 * the capture and the device commands on a simulated machine, and how failures read. It exits
 * with 0 when all holds, else prints what did not. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zentavo/client/zentavo_client.h"

static int failures = 0;

#define CHECK(condition, ...)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            ++failures;                                            \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                          \
            fputc('\n', stderr);                                   \
        }                                                          \
    } while (0)

static void filterCleansFrames(const char* helper, const char* profile, int captureDelayMs) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    CHECK(zentavo_filter_start_tuned(helper, 40, profile, captureDelayMs, &filter, &error) == ZENTAVO_OK, "%s", error.message);
    if (!filter) return;
    CHECK(zentavo_filter_pid(filter) > 0, "no pid");
    float far[ZENTAVO_FRAME_SAMPLES], near[ZENTAVO_FRAME_SAMPLES], cleaned[ZENTAVO_FRAME_SAMPLES];
    for (int frame = 0; frame < 100; ++frame) {
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) {
            far[n] = 0.3f * sinf(0.1f * (float)(frame * ZENTAVO_FRAME_SAMPLES + n));
            near[n] = 0.0f;
        }
        CHECK(zentavo_filter_process(filter, far, near, cleaned, &error) == ZENTAVO_OK, "%s", error.message);
    }
    CHECK(zentavo_filter_process(filter, NULL, near, cleaned, &error) == ZENTAVO_MISUSE, "a missing frame");
    int exitCode = -2;
    CHECK(zentavo_filter_end(filter, &exitCode, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(exitCode == 0, "exit code %d", exitCode);
    zentavo_filter_free(filter);
}

static void captureStreamsFrames(const char* helper) {
    zentavo_error error;
    zentavo_capture* capture = NULL;
    const int32_t excluded[] = {(int32_t)getpid()};
    CHECK(zentavo_capture_start(helper, excluded, 1, 0, &capture, &error) == ZENTAVO_OK, "%s", error.message);
    if (!capture) return;
    float frame[ZENTAVO_FRAME_SAMPLES];
    double energy = 0.0;
    for (int i = 0; i < 50; ++i) {
        CHECK(zentavo_capture_read_frame(capture, frame, 2000, &error) == ZENTAVO_OK, "%s", error.message);
        for (int n = 0; n < ZENTAVO_FRAME_SAMPLES; ++n) energy += (double)frame[n] * frame[n];
    }
    CHECK(energy > 0.0, "the tones come through");
    CHECK(zentavo_capture_stop(capture, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(zentavo_capture_read_frame(capture, frame, 10, &error) == ZENTAVO_STOPPED, "%s", zentavo_status_name(error.status));
    zentavo_capture_free(capture);
}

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
    CHECK(error.platform_status == 1852797029, "%lld", (long long)error.platform_status);
    zentavo_virtual_mic_status status;
    CHECK(zentavo_devices_virtual_mic_status(helper, &status, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(status.exists && status.device_id == id, "exists %d, device %u", status.exists, (unsigned)status.device_id);
    CHECK(status.sub_device_count == 1 && strcmp(status.sub_devices[0], "BlackHole2ch_UID") == 0 &&
              strcmp(status.main_sub_device, "BlackHole2ch_UID") == 0,
          "%zu sub-devices, main %s", status.sub_device_count, status.main_sub_device);
    CHECK(zentavo_devices_destroy_virtual_mic(helper, &error) == ZENTAVO_OK, "%s", error.message);
    CHECK(zentavo_devices_virtual_mic_status(helper, &status, &error) == ZENTAVO_OK && !status.exists, "%s", error.message);
    CHECK(zentavo_devices_destroy_virtual_mic(helper, &error) == ZENTAVO_NOT_FOUND, "%s", zentavo_status_name(error.status));
    CHECK(zentavo_devices_set_default_input(helper, "no-such-device", &error) == ZENTAVO_NOT_FOUND, "%s", error.message);
}

static void failuresSayWhy(void) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    CHECK(zentavo_filter_start("/no/such/helper", -1, &filter, &error) == ZENTAVO_START_FAILED, "%s", zentavo_status_name(error.status));
    CHECK(filter == NULL, "no handle on failure");
    CHECK(strstr(error.message, "/no/such/helper") != NULL, "%s", error.message);
    /* A tuning the helper has not got is refused before anything starts. */
    CHECK(zentavo_filter_start_tuned("/no/such/helper", -1, "loud", -1, &filter, &error) == ZENTAVO_MISUSE, "%s",
          zentavo_status_name(error.status));
    CHECK(zentavo_filter_start_tuned("/no/such/helper", -1, NULL, 21, &filter, &error) == ZENTAVO_MISUSE, "%s",
          zentavo_status_name(error.status));
    CHECK(filter == NULL, "no handle on misuse");
    CHECK(strcmp(zentavo_status_name(ZENTAVO_TIMED_OUT), "ZENTAVO_TIMED_OUT") == 0, "names");
    zentavo_filter_free(NULL);
    zentavo_capture_free(NULL);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: c_interface_test AEC_HELPER MIC_HELPER MACHINE_FILE\n");
        return 2;
    }
    /* The helpers inherit this process's environment: the simulated machine, with its tones. */
    setenv("ZENTAVO_AUDIO_SIM", argv[3], 1);
    filterCleansFrames(argv[1], NULL, -1);
    filterCleansFrames(argv[1], "duplex", 5);
    captureStreamsFrames(argv[2]);
    deviceCommandsAnswer(argv[2]);
    failuresSayWhy();
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
