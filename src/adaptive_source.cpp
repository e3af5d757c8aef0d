#include "adaptive_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "pipe_frames.h"
#include "rate_tables.h"

namespace {

constexpr int kChannels = 2;
constexpr unsigned kFilterHalfLength = 32;
constexpr int kInputSlack = 4;              // frames beyond what the ratio needs, for the converter's phase
constexpr double kWriterAheadSeconds = 2.0; // a pipe full this long: the writer runs ahead
constexpr int kFullMarginBytes = 4096;      // "full": less than a page free
constexpr float kScale = 8388608.0f;

int32_t sample_at(const uint8_t* p) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    return static_cast<int32_t>(u << 8) >> 8;
}

void put_sample(uint8_t* p, float x) {
    long v = std::lrint(x * kScale);
    v = std::clamp<long>(v, -8388608L, 8388607L);
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
}

int pipe_bytes_waiting(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? bytes : 0;
}

void note_full_pipe(adaptive_source& s, int waiting_bytes, double dt) {
    if (s.pipe_capacity_bytes <= 0 || waiting_bytes < s.pipe_capacity_bytes - kFullMarginBytes) {
        s.full_seconds = 0;
        return;
    }
    s.full_seconds += dt;
    if (s.full_seconds >= kWriterAheadSeconds) s.state->writer_ahead = true;
}

}  // namespace

int32_t adaptive_target_frames(const rate_config& config, const latency_profile& profile, int32_t target_ms) {
    if (target_ms > 0) return static_cast<int32_t>(static_cast<int64_t>(target_ms) * config.rate / 1000);
    return profile.buffer_samples * 24;
}

bool setup_adaptive_source(adaptive_source& s, stream_state& state, int32_t target_frames) {
    release_adaptive_source(s);
    s.state = &state;
    const int32_t rate = state.config->rate;
    // The most one transfer asks for, and the input that takes at the limit.
    s.output_capacity = largest_frames(rate) * kPacketsPerPlayback;
    s.input_capacity = 2 * s.output_capacity + 2 * kInputSlack;
    s.converter = new (std::nothrow) VResampler;
    s.input = new (std::nothrow) float[static_cast<size_t>(s.input_capacity) * kChannels]();
    s.output = new (std::nothrow) float[static_cast<size_t>(s.output_capacity) * kChannels]();
    if (s.converter == nullptr || s.input == nullptr || s.output == nullptr ||
        s.converter->setup(1.0, kChannels, kFilterHalfLength) != 0) {
        release_adaptive_source(s);
        return false;
    }
    // The converter's filter is filled with silence first (its whole input
    // length less one frame, as far as it takes input without giving
    // output), so that its first output needs no more input than the ratio
    // says; otherwise the first transfer would come up short.
    VResampler& c = *s.converter;
    c.inp_count = static_cast<unsigned>(c.inpsize() - 1);
    c.inp_data = nullptr;
    c.out_count = 1u << 16;
    c.out_data = nullptr;
    c.process();
    controller_init(s.loop, rate, target_frames);
    s.pipe_capacity_bytes = fcntl(state.fifo_fd, F_GETPIPE_SZ);
    state.adaptive = true;
    state.source_target_frames = target_frames;
    return true;
}

void release_adaptive_source(adaptive_source& s) {
    delete s.converter;
    delete[] s.input;
    delete[] s.output;
    s.converter = nullptr;
    s.input = s.output = nullptr;
    s.input_frames = 0;
    s.playing = false;
}

frame_source adaptive_frame_source(adaptive_source& source) {
    auto read = [](void* context, uint8_t* dest, int frames) {
        return read_adaptive_frames(*static_cast<adaptive_source*>(context), dest, frames);
    };
    return frame_source{read, &source};
}

int read_adaptive_frames(adaptive_source& s, uint8_t* dest, int frames) {
    stream_state& state = *s.state;
    frames = std::clamp(frames, 0, s.output_capacity);
    const double dt = static_cast<double>(frames) / state.config->rate;
    const int waiting_bytes = pipe_bytes_waiting(state.fifo_fd);
    const int fill = (waiting_bytes + static_cast<int>(state.partial_frame_bytes)) / kPipeFrameBytes + s.input_frames;
    note_full_pipe(s, waiting_bytes, dt);
    state.source_fill_frames = fill;
    state.source_taken_frames = 0;
    if (!s.playing) {
        if (fill < s.loop.target_frames || fill == 0) return 0;
        s.playing = true;
        controller_restart(s.loop);
    }
    const double ratio_ppm = controller_update(s.loop, fill, dt);
    state.source_ratio_ppm = ratio_ppm;
    const double input_per_output = 1.0 + ratio_ppm * 1e-6;
    s.converter->set_rratio(1.0 / input_per_output);

    // Top the input up to what this transfer needs: read into dest (room
    // for frames x 12 bytes, twice the pipe frames wanted) and widen to float.
    const int needed = static_cast<int>(std::ceil(frames * input_per_output)) + kInputSlack;
    const int room = std::min(s.input_capacity - s.input_frames, 2 * frames);
    const int held_before = s.input_frames;
    const int want = std::clamp(needed - s.input_frames, 0, room);
    const int got = read_pipe_frames(state, dest, want);
    float* in = s.input + static_cast<size_t>(s.input_frames) * kChannels;
    for (int i = 0; i < got * kChannels; ++i) in[i] = static_cast<float>(sample_at(dest + 3 * i)) / kScale;
    s.input_frames += got;
    state.source_taken_frames = got;

    VResampler& c = *s.converter;
    c.inp_count = static_cast<unsigned>(s.input_frames);
    c.inp_data = s.input;
    c.out_count = static_cast<unsigned>(frames);
    c.out_data = s.output;
    c.process();
    const int made = frames - static_cast<int>(c.out_count);
    const int left = static_cast<int>(c.inp_count);
    std::memmove(s.input, s.input + static_cast<size_t>(s.input_frames - left) * kChannels,
                 static_cast<size_t>(left) * kChannels * sizeof(float));
    s.input_frames = left;
    for (int i = 0; i < made * kChannels; ++i) put_sample(dest + 3 * i, s.output[i]);
    // The writer could not keep up: start again once the target is back.
    if (made < frames) s.playing = false;
    // What waits now, in the pipe and in the converter's input.
    state.source_fill_frames = fill - held_before - got + left;
    return made;
}
