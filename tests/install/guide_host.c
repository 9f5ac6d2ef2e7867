/* The host guide's C example, built against the installed package and, separately, with the
 * flags pkg-config gives. No helper is beside it: the library finds them in the installation.
 * It captures what the machine plays with frame times and a 500 ms bound, pairs it with a
 * microphone (here one that hears the far end at half its level, at the moment it was
 * captured), and cleans the microphone through the filter. */
#include <zentavo/client/zentavo_client.h>

#include <stdio.h>
#include <unistd.h>

#define STEPS 300 /* 3 s */

static int failed(const char* what, const zentavo_error* error) {
    fprintf(stderr, "%s: %s: %s\n", what, zentavo_status_name(error->status), error->message);
    return 1;
}

int main(void) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    zentavo_filter_options filter_options = {0};
    filter_options.delay_ms = 60;
    if (zentavo_filter_start(&filter_options, &filter, &error) != ZENTAVO_OK) return failed("filter", &error);

    /* Everything the machine plays but this process, each frame with its capture time; a host
     * that stalls gets at most 500 ms of old audio, then a DROPPED event. */
    const int32_t self = (int32_t)getpid();
    zentavo_capture* capture = NULL;
    zentavo_capture_options capture_options = {0};
    capture_options.excluded_pids = &self;
    capture_options.excluded_count = 1;
    capture_options.frame_times = 1;
    capture_options.backlog_ms = 500;
    if (zentavo_capture_start(&capture_options, &capture, &error) != ZENTAVO_OK) {
        zentavo_filter_free(filter);
        return failed("capture", &error);
    }
    zentavo_pairer* pairer = NULL;
    zentavo_pairer_new(NULL, &pairer, &error); /* the defaults: the far end 5 ms ahead */

    int steps = 0, status = 0;
    zentavo_capture_frame far;
    zentavo_pair pair;
    float microphone[ZENTAVO_FRAME_SAMPLES], cleaned[ZENTAVO_FRAME_SAMPLES];
    while (steps < STEPS && status == 0) {
        if (zentavo_capture_read(capture, &far, -1, &error) != ZENTAVO_OK) {
            status = failed("capture", &error);
            break;
        }
        if (!far.has_time) {
            fprintf(stderr, "capture: a frame without its time\n");
            status = 1;
            break;
        }
        zentavo_pairer_push_far_end(pairer, far.samples, far.time_ns);
        /* A host's microphone frame comes with its device's time, on zentavo_now_ns()'s clock. */
        for (int i = 0; i < ZENTAVO_FRAME_SAMPLES; ++i) microphone[i] = 0.5f * far.samples[i];
        zentavo_pairer_push_near_end(pairer, microphone, far.time_ns);
        while (status == 0 && zentavo_pairer_next(pairer, &pair) == ZENTAVO_OK) {
            if (zentavo_filter_process(filter, pair.far_end, pair.near_end, cleaned, &error) != ZENTAVO_OK) {
                status = failed("filter", &error);
            }
            ++steps;
        }
        zentavo_capture_event event;
        while (zentavo_capture_next_event(capture, &event) == ZENTAVO_OK) {
            if (event.kind == ZENTAVO_EVENT_DROPPED) printf("the capture dropped %.3f s: this host fell behind\n", event.seconds);
        }
    }
    zentavo_pairer_statistics pairing;
    zentavo_pairer_get_statistics(pairer, &pairing);
    zentavo_capture_stop(capture, &error);
    zentavo_capture_free(capture);
    zentavo_pairer_free(pairer);
    int exit_code = -1;
    const zentavo_status ended = zentavo_filter_end(filter, &exit_code, &error);
    zentavo_filter_free(filter);
    printf("%d steps paired by the capture's clock (the far end %.1f ms ahead, %llu samples filled) and filtered; status %d\n",
           steps, (double)pairing.last_offset_ns / 1e6, (unsigned long long)pairing.far_samples_filled, exit_code);
    return status == 0 && ended == ZENTAVO_OK && exit_code == 0 && steps == STEPS ? 0 : 1;
}
