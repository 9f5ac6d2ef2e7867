/* The host guide's C example, built against the installed package and, separately, with the
 * flags pkg-config gives. No helper is beside it: the library finds them in the installation. */
#include <zentavo/client/zentavo_client.h>

#include <math.h>
#include <stdio.h>

#define STEPS 100

int main(void) {
    zentavo_error error;
    zentavo_filter* filter = NULL;
    zentavo_filter_options options = {0};
    options.delay_ms = 60;
    if (zentavo_filter_start(&options, &filter, &error) != ZENTAVO_OK) {
        fprintf(stderr, "%s: %s\n", zentavo_status_name(error.status), error.message);
        return 1;
    }
    float far_end[ZENTAVO_FRAME_SAMPLES], near_end[ZENTAVO_FRAME_SAMPLES], cleaned[ZENTAVO_FRAME_SAMPLES];
    for (int step = 0; step < STEPS; ++step) {
        for (int i = 0; i < ZENTAVO_FRAME_SAMPLES; ++i) {
            far_end[i] = 0.2f * (float)sin(0.05 * (step * ZENTAVO_FRAME_SAMPLES + i));
            near_end[i] = 0.5f * far_end[i];
        }
        if (zentavo_filter_process(filter, far_end, near_end, cleaned, &error) != ZENTAVO_OK) {
            fprintf(stderr, "%s: %s\n", zentavo_status_name(error.status), error.message);
            zentavo_filter_free(filter);
            return 1;
        }
    }
    int exit_code = -1;
    const zentavo_status ended = zentavo_filter_end(filter, &exit_code, &error);
    zentavo_filter_free(filter);
    printf("%d steps through the filter; it ended with status %d\n", STEPS, exit_code);
    return ended == ZENTAVO_OK && exit_code == 0 ? 0 : 1;
}
