// A PipeWire player that is late on purpose: it plays counter frames
// (counter_stream.h) to a target node and, in chosen cycles, takes longer
// than the graph gives it before it hands its buffer back, as a client on a
// loaded machine, a decoder that stalls or a plug-in doing too much at once
// does. Its lateness is set by cycle, not by clock, so a run is the same
// whatever the machine's speed.
//
//   late_player --target NODE --frames N [--rate R] [--late-every K]
//               [--late-first F] [--late-ms MS] [--late-count C]
//               [--ports stream|filter] [--die-at-cycle D] [--silent 1]
//
// stream: a pw_stream of interleaved 24-bit stereo (as pw-play and every
// pulse client are), linked by the session manager; filter: a pw_filter
// with one 32-bit float port per channel (as JACK clients are), named
// late_player:output_FL and _FR, for the caller to link (pw-link; the stream
// runs from the first cycle either port is linked in).
// From cycle F on, every Kth cycle sleeps MS ms in the real-time process
// callback before it writes (C such cycles at most, 0: no limit). After N
// frames it plays silence for a quarter of a second and exits 0; it prints
// "late_player: N late cycles" on standard output before it exits.
// --die-at-cycle D: the process is killed inside its real-time callback in
// cycle D (from 0), before it hands that cycle's buffer on, as a client
// that crashes there. --silent 1: silence instead of counter frames.
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "counter_stream.h"

namespace {

struct options {
    std::string target;
    int64_t frames = 0;
    int rate = 48000;
    int64_t late_every = 0;
    int64_t late_first = 50;
    int late_ms = 0;
    int64_t late_count = 0;
    int64_t die_at_cycle = -1;
    bool silent = false;
    bool filter = false;
};

struct player {
    options opt;
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    pw_filter* filter = nullptr;
    void* ports[2] = {nullptr, nullptr};
    int64_t next_frame = 1;   // the next counter frame to play
    int64_t silent_left = 0;  // frames of silence after the last counter frame
    int64_t cycles = 0;
    std::atomic<int64_t> late_cycles{0};
    std::atomic<bool> done{false};
};

void sleep_ms(int ms) {
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Whether this cycle is one of the late ones.
bool late_now(player& p) {
    const int64_t cycle = p.cycles++;
    // Killed, not exited: nothing of the process (a sanitizer's exit
    // handling either) outlives the moment.
    if (cycle == p.opt.die_at_cycle) raise(SIGKILL);
    if (p.opt.late_every <= 0 || p.opt.late_ms <= 0 || cycle < p.opt.late_first) return false;
    if ((cycle - p.opt.late_first) % p.opt.late_every != 0) return false;
    if (p.opt.late_count > 0 && p.late_cycles.load() >= p.opt.late_count) return false;
    p.late_cycles.fetch_add(1);
    return true;
}

void finish_if_done(player& p) {
    if (p.next_frame > p.opt.frames && p.silent_left <= 0 && !p.done.exchange(true))
        pw_loop_invoke(pw_main_loop_get_loop(p.loop), [](spa_loop*, bool, uint32_t, const void*, size_t, void* d) {
            pw_main_loop_quit(static_cast<pw_main_loop*>(d));
            return 0;
        }, 0, nullptr, 0, false, p.loop);
}

// Frame k of the counter stream as the sample pair, 0 past the end.
void counter_pair(player& p, uint32_t& left, uint32_t& right) {
    if (p.opt.silent && p.next_frame <= p.opt.frames) {
        left = right = 0;
        ++p.next_frame;
    } else if (p.next_frame <= p.opt.frames) {
        left = counter_left(p.next_frame);
        right = counter_right(p.next_frame);
        ++p.next_frame;
    } else {
        left = right = 0;
        if (p.silent_left > 0) --p.silent_left;
    }
}

uint32_t cycle_frames(const spa_io_position* position, uint32_t room) {
    uint32_t n = position != nullptr ? static_cast<uint32_t>(position->clock.duration) : 1024;
    return n < room ? n : room;
}

void on_stream_process(void* data) {
    auto& p = *static_cast<player*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(p.stream);
    if (b == nullptr) return;
    if (late_now(p)) sleep_ms(p.opt.late_ms);
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<uint8_t*>(d.data);
    uint32_t n = b->requested > 0 ? static_cast<uint32_t>(b->requested) : 1024;
    if (n > d.maxsize / kCounterFrameBytes) n = d.maxsize / kCounterFrameBytes;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t l, r;
        counter_pair(p, l, r);
        uint8_t* f = out + static_cast<size_t>(i) * kCounterFrameBytes;
        f[0] = static_cast<uint8_t>(l), f[1] = static_cast<uint8_t>(l >> 8), f[2] = static_cast<uint8_t>(l >> 16);
        f[3] = static_cast<uint8_t>(r), f[4] = static_cast<uint8_t>(r >> 8), f[5] = static_cast<uint8_t>(r >> 16);
    }
    d.chunk->offset = 0;
    d.chunk->stride = kCounterFrameBytes;
    d.chunk->size = n * kCounterFrameBytes;
    pw_stream_queue_buffer(p.stream, b);
    finish_if_done(p);
}

// A 24-bit sample as the float PipeWire converts back to it exactly.
float as_float(uint32_t s24) {
    const int32_t v = static_cast<int32_t>(s24 << 8) >> 8;
    return static_cast<float>(v) / 8388608.0f;
}

void on_filter_process(void* data, spa_io_position* position) {
    auto& p = *static_cast<player*>(data);
    const uint32_t n = cycle_frames(position, 8192);
    auto* left = static_cast<float*>(pw_filter_get_dsp_buffer(p.ports[0], n));
    auto* right = static_cast<float*>(pw_filter_get_dsp_buffer(p.ports[1], n));
    if (late_now(p)) sleep_ms(p.opt.late_ms);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t l, r;
        counter_pair(p, l, r);
        if (left != nullptr) left[i] = as_float(l);
        if (right != nullptr) right[i] = as_float(r);
    }
    finish_if_done(p);
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = on_stream_process;
    return e;
}();

const pw_filter_events kFilterEvents = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = on_filter_process;
    return e;
}();

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--target") o.target = v;
        else if (k == "--frames") o.frames = std::atoll(v.c_str());
        else if (k == "--rate") o.rate = std::atoi(v.c_str());
        else if (k == "--late-every") o.late_every = std::atoll(v.c_str());
        else if (k == "--late-first") o.late_first = std::atoll(v.c_str());
        else if (k == "--late-ms") o.late_ms = std::atoi(v.c_str());
        else if (k == "--late-count") o.late_count = std::atoll(v.c_str());
        else if (k == "--ports") o.filter = v == "filter";
        else if (k == "--die-at-cycle") o.die_at_cycle = std::atoll(v.c_str());
        else if (k == "--silent") o.silent = v == "1";
        else return false;
    }
    return !o.target.empty() && o.frames > 0 && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    player p;
    if (!parse(argc, argv, p.opt)) {
        std::fprintf(stderr, "usage: late_player --target NODE --frames N [--rate R] [--late-every K] "
                             "[--late-first F] [--late-ms MS] [--late-count C] [--ports stream|filter] "
                             "[--die-at-cycle D] [--silent 1]\n");
        return 2;
    }
    p.silent_left = p.opt.rate / 4;
    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(nullptr);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_TARGET_OBJECT, p.opt.target.c_str(),
                                             PW_KEY_NODE_NAME, "late_player", nullptr);
    int result;
    if (!p.opt.filter) {
        p.stream = pw_stream_new_simple(pw_main_loop_get_loop(p.loop), "late_player", props, &kStreamEvents, &p);
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S24_LE;
        info.rate = static_cast<uint32_t>(p.opt.rate);
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        result = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                   static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                   params, 1);
    } else {
        p.filter = pw_filter_new_simple(pw_main_loop_get_loop(p.loop), "late_player", props, &kFilterEvents, &p);
        const char* names[2] = {"output_FL", "output_FR"};
        const char* channels[2] = {"FL", "FR"};
        for (int i = 0; i < 2; ++i)
            p.ports[i] = pw_filter_add_port(p.filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                              PW_KEY_PORT_NAME, names[i], PW_KEY_AUDIO_CHANNEL,
                                                              channels[i], nullptr),
                                            nullptr, 0);
        result = pw_filter_connect(p.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
    }
    if (result < 0) {
        std::fprintf(stderr, "late_player: could not connect: %s\n", std::strerror(-result));
        return 1;
    }
    pw_main_loop_run(p.loop);
    std::printf("late_player: %lld late cycles\n", static_cast<long long>(p.late_cycles.load()));
    if (p.stream != nullptr) pw_stream_destroy(p.stream);
    if (p.filter != nullptr) pw_filter_destroy(p.filter);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
