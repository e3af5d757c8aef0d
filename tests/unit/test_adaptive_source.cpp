// The adaptive source on a real non-blocking pipe: a sine written as fast
// as the device takes it comes out as the same sine (the ratio stays at 1,
// the tone is clean, so every frame was whole and in order), playback waits
// for the target fill, and nothing is allocated once it is set up.
#include <gtest/gtest.h>

// The replaced operators below allocate with malloc and free with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "adaptive_source.h"
#include "rate_tables.h"
#include "stream_types.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    ++g_allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every form allocates with malloc, so every delete may free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kRate = 48000;

struct fixture {
    stream_state state;
    adaptive_source source;
    int fds[2] = {-1, -1};
    int64_t written = 0;

    explicit fixture(int32_t target) {
        clear_stream_state(state);
        state.config = find_rate_config(kRate);
        state.profile = &state.config->profiles[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
        state.fifo_fd = fds[0];
        EXPECT_TRUE(setup_adaptive_source(source, state, target));
    }
    ~fixture() {
        release_adaptive_source(source);
        close(fds[0]);
        close(fds[1]);
    }
    // The next `frames` frames of a 1 kHz sine at half scale, both channels.
    void write_sine(int frames) {
        std::vector<uint8_t> bytes(static_cast<size_t>(frames) * kPipeFrameBytes);
        for (int i = 0; i < frames; ++i, ++written) {
            const int32_t v = static_cast<int32_t>(std::lrint(0.5 * 8388607 * std::sin(2 * M_PI * 1000.0 * written / kRate)));
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < 3; ++b) bytes[static_cast<size_t>(i * 6 + c * 3 + b)] = static_cast<uint8_t>(v >> (8 * b));
        }
        // Split at an odd byte count, as a writer may: the source must keep frames whole.
        const size_t split = bytes.size() / 2 + 1;
        ASSERT_EQ(write(fds[1], bytes.data(), split), static_cast<ssize_t>(split));
        ASSERT_EQ(write(fds[1], bytes.data() + split, bytes.size() - split), static_cast<ssize_t>(bytes.size() - split));
    }
};

double left(const uint8_t* frame) {
    const uint32_t u = frame[0] | frame[1] << 8 | frame[2] << 16;
    return static_cast<double>(static_cast<int32_t>(u << 8) >> 8) / 8388608.0;
}

TEST(AdaptiveSource, WaitsForTheTargetThenPlaysTheToneCleanWithoutAllocating) {
    fixture f(960);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    // Below the target: nothing played, nothing taken.
    f.write_sine(900);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    EXPECT_EQ(f.state.source_taken_frames, 0);
    EXPECT_EQ(f.state.source_fill_frames, 900);

    f.write_sine(60);
    std::vector<double> out;
    out.reserve(240 * 1000);
    long allocated = 0;
    for (int call = 0; call < 1000; ++call) {
        const long before = g_allocations.load();
        const int made = read_adaptive_frames(f.source, dest.data(), 240);
        allocated += g_allocations.load() - before;
        ASSERT_EQ(made, 240) << "call " << call;
        for (int i = 0; i < made; ++i) out.push_back(left(dest.data() + i * kPipeFrameBytes));
        // The writer keeps pace with the device exactly.
        f.write_sine(240);
    }
    EXPECT_EQ(allocated, 0) << "the source allocated while streaming";
    EXPECT_NEAR(f.state.source_ratio_ppm, 0.0, 1.0);
    // What waits after a transfer: the target less the transfer.
    EXPECT_NEAR(f.state.source_fill_frames, 960 - 240, 8);

    // The output is the input sine, delayed by the converter: fit a sine of
    // exactly 1 kHz over the last 4 s and measure what is left.
    const long from = 48000, n = static_cast<long>(out.size()) - from;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (long i = 0; i < n; ++i) {
        const double w = 2 * M_PI * 1000.0 * i / kRate, s = std::sin(w), c = std::cos(w), x = out[static_cast<size_t>(from + i)];
        ss += s * s; sc += s * c; cc += c * c; xs += x * s; xc += x * c;
    }
    const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double residual = 0, signal = 0;
    for (long i = 0; i < n; ++i) {
        const double w = 2 * M_PI * 1000.0 * i / kRate, fit = a * std::sin(w) + b * std::cos(w);
        const double e = out[static_cast<size_t>(from + i)] - fit;
        residual += e * e;
        signal += fit * fit;
    }
    EXPECT_NEAR(std::sqrt(a * a + b * b), 0.5, 0.01);
    EXPECT_LT(10 * std::log10(residual / signal), -100.0);
}

TEST(AdaptiveSource, ARunDryPlaysWhatThereIsAndWaitsForTheTargetAgain) {
    fixture f(480);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    f.write_sine(600);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240);
    // 120 frames are left (less what the converter holds): a short transfer.
    const int short_one = read_adaptive_frames(f.source, dest.data(), 240);
    EXPECT_GT(short_one, 0);
    EXPECT_LT(short_one, 240);
    // Refilled below the target: still waiting.
    f.write_sine(300);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    f.write_sine(300);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240);
}

}  // namespace
