// zentavo_click_player: a PipeWire player that plays silence with a click at the start of a
// cycle every second (CLICKS of them, the first about a second in), then silence again for a
// second, and says on standard error when each click's first frame is played, on the monotonic
// clock in nanoseconds ("click at 123456789 ns"): the time of the cycle that takes the click's
// buffer, and the delay the stream reports from there to its output. Several clicks, so that a
// recorder that takes a while to hear the player (its links set up on a loaded machine) still
// hears one. It fills its buffers in the graph's own thread (PW_STREAM_FLAG_RT_PROCESS), so the
// buffer it fills in a cycle is the one that cycle plays.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::uint32_t CLICK_FRAMES = 48;  // 1 ms
constexpr float CLICK_LEVEL = 0.8f;
constexpr std::uint64_t SECOND = 1000000000ULL;
constexpr int CLICKS = 4;

std::uint64_t monotonic() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * SECOND + static_cast<std::uint64_t>(now.tv_nsec);
}

struct Player {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    std::uint64_t startedAt = 0;
    int clicks = 0;
    std::uint64_t clickedAt = 0;  // the last click's time; 0 until the first is out
};

void onProcess(void* data) {
    auto* player = static_cast<Player*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(player->stream);
    if (!buffer) return;
    spa_data& plane = buffer->buffer->datas[0];
    auto* samples = static_cast<float*>(plane.data);
    if (!samples) {
        pw_stream_queue_buffer(player->stream, buffer);
        return;
    }
    std::uint32_t frames = plane.maxsize / sizeof(float);
    if (buffer->requested > 0 && buffer->requested < frames) frames = static_cast<std::uint32_t>(buffer->requested);
    for (std::uint32_t i = 0; i < frames; ++i) samples[i] = 0.0f;
    const std::uint64_t now = monotonic();
    const std::uint64_t nextClick = (player->clickedAt == 0 ? player->startedAt : player->clickedAt) + SECOND;
    if (player->clicks < CLICKS && now >= nextClick && frames >= CLICK_FRAMES) {
        for (std::uint32_t i = 0; i < CLICK_FRAMES; ++i) samples[i] = CLICK_LEVEL;
        pw_time time{};
        pw_stream_get_time_n(player->stream, &time, sizeof time);
        // What is queued ahead of this buffer and the graph's delay to the output, in the
        // stream's rate.
        const double ahead = time.rate.denom > 0 ? static_cast<double>(time.delay + time.queued) * time.rate.num / time.rate.denom : 0.0;
        const std::uint64_t cycle = time.now > 0 ? static_cast<std::uint64_t>(time.now) : now;
        player->clickedAt = cycle + static_cast<std::uint64_t>(ahead * 1e9);
        ++player->clicks;
        std::fprintf(stderr, "click at %llu ns\n", static_cast<unsigned long long>(player->clickedAt));
        std::fflush(stderr);
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = sizeof(float);
    plane.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(player->stream, buffer);
    if (player->clicks == CLICKS && now >= player->clickedAt + SECOND) pw_main_loop_quit(player->loop);
}

const pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    return events;
}();

}  // namespace

int main(int argc, char** argv) {
    pw_init(&argc, &argv);
    Player player;
    player.loop = pw_main_loop_new(nullptr);
    player.stream = pw_stream_new_simple(pw_main_loop_get_loop(player.loop), "zentavo-click",
                                         pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                           PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, "256/48000",
                                                           nullptr),
                                         &STREAM_EVENTS, &player);
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);  // not the C-only initialiser macro
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = RATE;
    info.channels = 1;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    player.startedAt = monotonic();
    const int connected = pw_stream_connect(player.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                            params, 1);
    if (connected < 0) {
        std::fprintf(stderr, "zentavo_click_player: cannot connect: %d\n", connected);
        return 1;
    }
    pw_main_loop_run(player.loop);
    pw_stream_destroy(player.stream);
    pw_main_loop_destroy(player.loop);
    pw_deinit();
    return player.clicks == CLICKS ? 0 : 1;
}
