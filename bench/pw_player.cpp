// A PipeWire player for the latency figures: plays the counter stream
// (frame k: left k, right 3k+1) to the node "brindlecast" from its real-time
// process callback, as a desktop application's audio thread does, and notes
// for each buffer the first counter it carries and the CLOCK_MONOTONIC time
// at which it was written. Usage: bench_pw_player SECONDS STAMPS_FILE
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

struct stamp {
    long long first;
    long long ns;
};

struct player {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    // Starts at 1 because counter 0 stands for silence in on_process.
    long long next = 1;
    long long last = 0;
    // Filled in on_process and written out by main once the loop has ended, which keeps file
    // output out of the real-time callback.
    std::vector<stamp> stamps;
};

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void on_process(void* data) {
    auto& p = *static_cast<player*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(p.stream);
    // With no buffer to fill, the counter stays where it is, so the next buffer carries on without
    // a hole in the stream.
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<unsigned char*>(d.data);
    if (out == nullptr) return;
    // A frame is 6 bytes, two channels of 3 bytes each. A requested count of 0 gives no hint, so
    // the whole buffer is filled.
    unsigned frames = d.maxsize / 6;
    if (b->requested != 0 && b->requested < frames) frames = static_cast<unsigned>(b->requested);
    for (unsigned i = 0; i < frames; ++i) {
        // The test looks at the buffer's first counter, so a buffer is all counter or all silence.
        // With last 48000, a 1024-frame buffer starting at 47617 runs on to 48640, and the next
        // one is silent.
        const long long k = p.next <= p.last ? p.next + i : 0;
        const unsigned l = k ? static_cast<unsigned>(k) & 0xffffff : 0, r = k ? static_cast<unsigned>(3 * k + 1) & 0xffffff : 0;
        unsigned char* f = out + 6 * i;
        f[0] = l; f[1] = l >> 8; f[2] = l >> 16; f[3] = r; f[4] = r >> 8; f[5] = r >> 16;
    }
    // Checking the capacity keeps push_back from allocating in the real-time thread; once the
    // reserve is full, further buffers go unstamped.
    if (p.next <= p.last && p.stamps.size() < p.stamps.capacity()) p.stamps.push_back({p.next, now_ns()});
    // Advances through silence too, which is how the quit condition below is reached.
    p.next += frames;
    d.chunk->offset = 0;
    d.chunk->stride = 6;
    d.chunk->size = frames * 6;
    pw_stream_queue_buffer(p.stream, b);
    if (p.next > p.last + 48000) pw_main_loop_quit(p.loop);  // a second of silence after the stream
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    pw_init(&argc, &argv);
    player p;
    p.last = static_cast<long long>(std::atof(argv[1]) * 48000);
    // Room for one stamp per 16 frames: 10 seconds give 480000 / 16 + 16 = 30016 entries.
    p.stamps.reserve(static_cast<size_t>(p.last / 16 + 16));
    p.loop = pw_main_loop_new(nullptr);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = on_process;
    p.stream = pw_stream_new_simple(pw_main_loop_get_loop(p.loop), "latency-player",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                      PW_KEY_TARGET_OBJECT, "brindlecast", nullptr),
                                    &events, &p);
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S24_LE;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    // The pod is built inside buffer, which must stay alive until the connect call has taken the
    // format.
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // MAP_BUFFERS provides the data pointer on_process writes through, and RT_PROCESS has it
    // called from the real-time data thread.
    pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_main_loop_run(p.loop);
    FILE* out = std::fopen(argv[2], "w");
    for (const stamp& s : p.stamps) std::fprintf(out, "%lld %lld\n", s.first, s.ns);
    std::fclose(out);
    // The stream runs on the loop, so it has to go first.
    pw_stream_destroy(p.stream);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
