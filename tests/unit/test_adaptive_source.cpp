// The adaptive source on a real non-blocking pipe: a sine written as fast
// as the device takes it comes out as the same sine (the ratio stays at 1,
// the tone is clean, so every frame was whole and in order), playback waits
// for the target fill, and nothing is allocated once it is set up.
#include <gtest/gtest.h>

// The replaced operators below allocate with malloc and free with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sources/adaptive_source.h"
#include "sources/pipe_capacity.h"
#include "stream/rate_tables.h"
#include "stream/stream_types.h"

namespace {

std::atomic<long> g_allocations{0};
std::atomic<long> g_fionreads{0};

}  // namespace

// Every ioctl of this program comes here: FIONREADs are counted, all are
// passed on to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == FIONREAD) ++g_fionreads;
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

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
// A writer of blocks of 60 ms or more is held at its block, 120 ms more
// for the lateness of a network player's bunches, and three transfers.
constexpr int kLargeBlockSpread = kRate * 120 / 1000;

// One 24-bit sample in the fixture's format, little endian.
void put_sample_in(sample_format format, uint8_t* p, int32_t v) {
    uint32_t word = 0;
    int bytes = 4;
    switch (format) {
    case sample_format::s24_3le: word = static_cast<uint32_t>(v); bytes = 3; break;
    case sample_format::s24_le: word = static_cast<uint32_t>(v) & 0xffffff; break;
    case sample_format::s16_le: word = static_cast<uint32_t>(v >> 8); bytes = 2; break;
    case sample_format::s32_le: word = static_cast<uint32_t>(v) << 8; break;
    case sample_format::float_le: {
        const float x = static_cast<float>(v) / 8388608.0f;
        std::memcpy(&word, &x, sizeof word);
        break;
    }
    }
    for (int b = 0; b < bytes; ++b) p[b] = static_cast<uint8_t>(word >> (8 * b));
}

struct fixture {
    stream_state state;
    adaptive_source source;
    int fds[2] = {-1, -1};
    int64_t written = 0;
    double tone_hz = 1000.0;
    sample_format format;

    explicit fixture(int32_t target, sample_format f = sample_format::s24_3le, int pipe_bytes = 1 << 16) : format(f) {
        clear_stream_state(state);
        state.input.format = state.input.raw_format = f;
        state.settings.config = find_rate_config(kRate);
        state.settings.profile = &state.settings.config->profiles[2];
        state.settings.layout = choose_playback_layout(2, false);
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        fcntl(fds[1], F_SETPIPE_SZ, pipe_bytes);
        state.input.fifo_fd = fds[0];
        EXPECT_TRUE(setup_adaptive_source(source, state, target));
    }
    ~fixture() {
        release_adaptive_source(source);
        close(fds[0]);
        close(fds[1]);
    }
    // The next `frames` frames of a sine at half scale (1 kHz unless the
    // test says), both channels, in the fixture's format.
    std::vector<uint8_t> sine_bytes(int frames) {
        const int fb = format_frame_bytes(format);
        std::vector<uint8_t> bytes(static_cast<size_t>(frames) * fb);
        for (int i = 0; i < frames; ++i, ++written) {
            const int32_t v = static_cast<int32_t>(std::lrint(0.5 * 8388607 * std::sin(2 * M_PI * tone_hz * written / kRate)));
            for (int c = 0; c < 2; ++c) put_sample_in(format, bytes.data() + i * fb + c * fb / 2, v);
        }
        return bytes;
    }
    void write_sine(int frames) {
        const std::vector<uint8_t> bytes = sine_bytes(frames);
        // Split at an odd byte count, as a writer may: the source must keep frames whole.
        const size_t split = bytes.size() / 2 + 1;
        ASSERT_EQ(write(fds[1], bytes.data(), split), static_cast<ssize_t>(split));
        ASSERT_EQ(write(fds[1], bytes.data() + split, bytes.size() - split), static_cast<ssize_t>(bytes.size() - split));
    }
};

// Through the start: the device asks for 240 frames at a time and the
// writer keeps pace (240 after each transfer) until the first frame plays.
// The transfers that came back silent (the priming among them).
int through_the_start(fixture& f, std::vector<uint8_t>& dest) {
    int silent = 0;
    while (silent < 400 && read_adaptive_frames(f.source, dest.data(), 240) == 0) {
        ++silent;
        f.write_sine(240);
    }
    return silent;
}

// A pipe holding `target` frames, through the start, the writer a
// transfer ahead: the next transfer plays.
void into_playing(fixture& f, std::vector<uint8_t>& dest, int target) {
    f.write_sine(target);
    EXPECT_GT(through_the_start(f, dest), 15);
    f.write_sine(240);
}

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

    // At the target: 100 ms (20 transfers) taken into silence, so the mean
    // of what is in hand is known before the first frame plays.
    f.write_sine(60);
    EXPECT_NEAR(through_the_start(f, dest), 21, 1);
    f.write_sine(240);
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

// The residual of one sine of `hz` (free amplitude and phase) fitted over
// all of `x`, sample i taken at the writer's frame position pos[i], in dB
// against the sine: a dropped, repeated or shifted run of frames anywhere
// in it is far above the converter's own -100 dB.
double one_sine_residual_db(const std::vector<double>& x, const std::vector<double>& pos, double hz) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * hz * pos[i] / kRate, s = std::sin(w), c = std::cos(w);
        ss += s * s; sc += s * c; cc += c * c; xs += x[i] * s; xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double residual = 0, signal = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * hz * pos[i] / kRate, fit = a * std::sin(w) + b * std::cos(w);
        residual += (x[i] - fit) * (x[i] - fit);
        signal += fit * fit;
    }
    return 10 * std::log10(residual / signal);
}

// A run-dry mid-stream costs the dry time and nothing more: what is left
// plays (a short transfer), nothing is taken while the fill is below the
// fill held, and the transfer that finds it back plays at once, the
// writer's next frames with none dropped or read into silence: the frames
// played before and after the gap are one unbroken sine (1021 Hz, so that
// no drop short of a second keeps its phase). The ratio in force (the
// writer's clock) carries over the gap.
TEST(AdaptiveSource, ARunDryCostsOnlyTheDryTime) {
    fixture f(1200);
    f.tone_hz = 1021.0;
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    into_playing(f, dest, 1200);
    // Each frame played, and where in the writer's stream it lies (the
    // converter steps through the input at 1 + ratio a frame).
    std::vector<double> played, at;
    double position = 0;
    bool resumes = false;
    auto play = [&](int expected, int line) {
        const int made = read_adaptive_frames(f.source, dest.data(), 240);
        if (expected >= 0) {
            EXPECT_EQ(made, expected) << "line " << line;
        }
        // The transfer that resumes may open with the last of the silence.
        int i = 0;
        if (resumes)
            while (i < made && left(dest.data() + i * kPipeFrameBytes) == 0.0 && left(dest.data() + i * kPipeFrameBytes + 3) == 0.0) ++i;
        resumes = made < 240;
        for (; i < made; ++i) {
            played.push_back(left(dest.data() + i * kPipeFrameBytes));
            position += 1 + f.state.source_ratio_ppm * 1e-6;
            at.push_back(position);
        }
        return made;
    };
    for (int i = 0; i < 40; ++i) {
        play(240, __LINE__);
        f.write_sine(240);
    }
    // The writer's clock, as the loop has it after minutes of a writer
    // 250 ppm fast, and the correction in force with it (set here: the
    // fixture's writer keeps pace exactly).
    f.source.loop.integral_ppm = f.source.loop.ratio_ppm = 250.0;
    // The writer falls behind: what is left (with the few frames the
    // converter held back for its phase) is played, a short transfer.
    int short_one = 240;
    for (int i = 0; i < 20 && short_one == 240; ++i) short_one = play(-1, __LINE__);
    const double ratio_before = f.state.source_ratio_ppm;
    EXPECT_GT(ratio_before, 150.0);
    EXPECT_LT(short_one, 240);
    // Refilled below the fill held (the dry showed the writer late, so it
    // is a little more now): nothing played, nothing taken. The transfer
    // that finds it back plays.
    int refills = 0;
    for (; refills < 20; ++refills) {
        f.write_sine(300);
        if (play(-1, __LINE__) > 0) break;
        EXPECT_EQ(f.state.source_taken_frames, 0) << refills;
        EXPECT_LT(f.state.source_fill_frames, f.state.source_target_frames) << refills;
    }
    ASSERT_LT(refills, 20);
    EXPECT_LE(300 * refills, f.state.source_target_frames) << "waited beyond the fill held";
    for (int i = 0; i < 2; ++i) {
        f.write_sine(240);
        play(240, __LINE__);
    }
    EXPECT_NEAR(f.state.source_ratio_ppm, ratio_before, 30.0);
    for (int i = 0; i < 40; ++i) {
        f.write_sine(240);
        play(240, __LINE__);
    }
    // From the converter's start-up on, one sine across the gap.
    const std::vector<double> settled(played.begin() + 480, played.end()), settled_at(at.begin() + 480, at.end());
    EXPECT_LT(one_sine_residual_db(settled, settled_at, 1021.0), -60.0);
}

// A block landing on the threshold brings more than the target: that is
// dropped before the priming (and counted as taken from the pipe). A
// writer whose blocks are larger than the target raises the fill held to
// the block and three transfers.
TEST(AdaptiveSource, StartsAtTheTargetAndHoldsAtLeastAWritersBlock) {
    fixture f(2400);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    for (int i = 0; i < 2; ++i) {
        f.write_sine(1000);
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0) << i;
    }
    f.write_sine(1000);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    EXPECT_EQ(f.state.source_target_frames, 2400);
    EXPECT_EQ(f.state.source_taken_frames, 600);
    EXPECT_NEAR(f.state.source_fill_frames, 2400, 4);

    fixture big(480);
    EXPECT_EQ(read_adaptive_frames(big.source, dest.data(), 240), 0);
    big.write_sine(2000);
    EXPECT_EQ(read_adaptive_frames(big.source, dest.data(), 240), 0);
    EXPECT_EQ(big.state.source_target_frames, 2000 + 3 * 240);
    big.write_sine(2000);
    EXPECT_EQ(read_adaptive_frames(big.source, dest.data(), 240), 0);
    EXPECT_EQ(big.state.source_taken_frames, 4000 - 2720);
    EXPECT_NEAR(big.state.source_fill_frames, 2720, 4);
}

// A writer of 960-frame blocks every fourth transfer: what is in hand
// before a transfer runs 2400..3120 and back over each cycle, depending on
// where in it the start falls. The priming's mean puts the cycle's mean at
// the target, wherever the start fell, so the loop has nothing to correct.
TEST(AdaptiveSource, ThePrimingPutsTheMeanFillAtTheTarget) {
    for (int phase = 0; phase < 4; ++phase) {
        fixture f(2400);
        std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
        // A backlog the first look finds (not a block), then the cycle.
        f.write_sine(1920 + 240 * phase);
        int call = 0;
        auto transfer = [&] {
            const int made = read_adaptive_frames(f.source, dest.data(), 240);
            if (++call % 4 == 0) f.write_sine(960);
            return made;
        };
        while (call < 400 && transfer() == 0) {
        }
        ASSERT_LT(call, 400) << phase;
        double sum = 0;
        for (int i = 0; i < 400; ++i) {
            ASSERT_EQ(transfer(), 240) << phase << " " << i;
            sum += f.state.source_fill_frames + 240;
        }
        EXPECT_NEAR(sum / 400, 2400, 60) << phase;
        EXPECT_LT(std::fabs(f.state.source_ratio_ppm), 50) << phase;
    }
}

// A writer held up once, then catching up with a large block, teaches a
// longer rhythm; the fill held (and so the latency) stays while playing,
// and only the start after a run-dry takes the new rhythm.
TEST(AdaptiveSource, TheFillHeldChangesOnlyAtAStart) {
    fixture f(2400);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    into_playing(f, dest, 2400);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << i;
    f.write_sine(10 * 240);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << i;
        f.write_sine(240);
    }
    EXPECT_EQ(f.state.source_target_frames, 2400);
    // Now the writer stops: the pipe runs dry, then the next start holds
    // the block and three transfers.
    int played = 240;
    for (int i = 0; i < 30 && played == 240; ++i) played = read_adaptive_frames(f.source, dest.data(), 240);
    EXPECT_LT(played, 240);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    EXPECT_NEAR(f.state.source_target_frames, 10 * 240 + 3 * 240, 30);
}

// A writer late once by more than the fill held covered: the pipe runs
// dry, and the device's frames until the late write show by how much; the
// fill held rises by that and three transfers, so the same lateness would
// now be covered. A stall (a silence longer than the whole fill held) is
// no jitter: it raises nothing.
TEST(AdaptiveSource, ARunDryRaisesTheFillHeldByTheLatenessButAStallDoesNot) {
    for (const bool stall : {false, true}) {
        fixture f(1200);
        std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
        into_playing(f, dest, 1200);
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << i;
            f.write_sine(240);
        }
        ASSERT_EQ(f.state.source_target_frames, 1200);
        // The writer stops; the pipe runs dry within the fill held.
        int made = 240, asked_dry = 0;
        for (int i = 0; i < 20 && made == 240; ++i) made = read_adaptive_frames(f.source, dest.data(), 240);
        ASSERT_LT(made, 240);
        asked_dry = 240 - made;
        const int dry_transfers = stall ? 40 : 2;
        for (int i = 0; i < dry_transfers; ++i) {
            EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
            asked_dry += 240;
        }
        // The writer is back, in its own blocks: the late one now, or after
        // the stall the next one (what it missed is skipped).
        f.write_sine(240);
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
        // (The fill the loop had, 1200 within a few frames, and the dry;
        // an eighth more of what lateness added to the block, and three
        // transfers.)
        const int32_t expected = stall ? 1200 : (1200 + asked_dry) + (1200 + asked_dry - 240) / 8 + 3 * 240;
        EXPECT_NEAR(f.source.held_frames, expected, stall ? 0 : 30)
            << "stall " << stall << ", dry for " << asked_dry << ", deepest " << f.source.deepest_frames << ", rhythm "
            << arrivals_rhythm(f.source.arrivals);
        EXPECT_EQ(f.state.source_target_frames, f.source.held_frames);
    }
}

// The interface plugged in again (--wait): the new run plays nothing of
// the last run's stream (the converter held a few of its frames) and
// starts as the first one did, priming and all; what it learned of the
// writer (its clock, its rhythm and so the fill held) carries over.
TEST(AdaptiveSource, ANewRunStartsAfreshButKeepsTheWriter) {
    fixture f(2400, sample_format::s24_3le, 1 << 18);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    into_playing(f, dest, 2400);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << i;
    f.write_sine(4000);  // a large block: the fill held rises at the next start
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240);
    EXPECT_GT(f.source.input_frames, 0);
    f.source.loop.integral_ppm = f.source.loop.ratio_ppm = -180.0;  // the writer's clock, and the correction in force
    const int32_t rhythm = arrivals_rhythm(f.source.arrivals);
    EXPECT_GE(rhythm, 4000);
    // The run ends and its pipe is drained as stale.
    while (read(f.fds[0], dest.data(), dest.size()) > 0) {
    }
    restart_adaptive_source(f.source);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    EXPECT_EQ(f.state.source_taken_frames, 0);
    EXPECT_EQ(arrivals_rhythm(f.source.arrivals), rhythm);
    EXPECT_EQ(f.state.source_target_frames, rhythm + kLargeBlockSpread + 3 * 240);
    EXPECT_DOUBLE_EQ(f.source.loop.integral_ppm, -180.0);
    into_playing(f, dest, rhythm + kLargeBlockSpread + 3 * 240);
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240);
    EXPECT_NEAR(f.state.source_ratio_ppm, -180.0, 30.0);
}

// The fill held only rises, and only once the writer's rhythm comes
// within a transfer of it: then to the rhythm and three transfers.
TEST(AdaptiveSource, HeldFillRisesInStepsWithTheWritersRhythm) {
    struct row {
        int32_t held, target, rhythm, expected;
    };
    const row rows[] = {
        {0, 3072, 0, 3072},        // the target to begin with
        {3072, 3072, 2800, 3072},  // a rhythm a transfer and more below it: no change
        {3072, 3072, 2900, 3620},  // within a transfer: rhythm + 3 transfers
        {3620, 3072, 3100, 3620},  // a little later again: inside the margin
        {3620, 3072, 3400, 4120},
        {4120, 3072, 480, 4120},   // never down
    };
    for (const row& r : rows)
        EXPECT_EQ(adaptive_held_fill(r.held, r.target, r.rhythm, 240), r.expected) << r.held << " " << r.rhythm;
}

// Every figure the source keeps is in the stream's own frames, whatever
// their size: a writer's block, the fill, the fill held a pipe can carry and
// the pipe it asks for. With 4-byte samples (8-byte frames) a 4096-frame
// block is 32 KiB of the pipe, not 5461 frames.
TEST(AdaptiveSource, FiguresAreInTheStreamsFrames) {
    for (const sample_format format : {sample_format::s24_3le, sample_format::s24_le, sample_format::s16_le,
                                       sample_format::s32_le, sample_format::float_le}) {
        const int fb = format_frame_bytes(format);
        fixture f(2400, format, 1 << 18);
        std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
        f.write_sine(4096);
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0) << format_name(format);
        EXPECT_EQ(f.source.arrivals.largest_block, 4096) << format_name(format);
        // The block (a large one) raised the fill held to it, the spread
        // and three transfers; below that, nothing is taken.
        const int32_t hold = 4096 + kLargeBlockSpread + 3 * 240;
        EXPECT_EQ(f.state.source_target_frames, hold) << format_name(format);
        EXPECT_EQ(f.state.source_taken_frames, 0) << format_name(format);
        EXPECT_NEAR(f.state.source_fill_frames, 4096, 2) << format_name(format);
        EXPECT_EQ(f.state.pipe_wanted_bytes, static_cast<long>(4096 + hold + 2 * 240) * fb) << format_name(format);
        EXPECT_EQ(f.source.most_held_frames, (1 << 18) / fb - 2 * 240) << format_name(format);
        f.write_sine(4096);
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0) << format_name(format);
        EXPECT_EQ(f.state.source_taken_frames, 0) << format_name(format);
        // The block that brings the fill held: what came beyond it is dropped.
        f.write_sine(4096);
        EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0) << format_name(format);
        EXPECT_NEAR(f.state.source_taken_frames, 3 * 4096 - hold, 2) << format_name(format);
        EXPECT_NEAR(f.state.source_fill_frames, hold, 2) << format_name(format);
        // The tone comes through whole in every format.
        EXPECT_GT(through_the_start(f, dest), 15) << format_name(format);
        f.write_sine(240);
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << format_name(format) << " " << i;
            f.write_sine(240);
        }
        EXPECT_NEAR(f.state.source_fill_frames, hold - 240, 16) << format_name(format);
    }
}

// The fill is known from the reads themselves: each transfer and each look
// empties the pipe into the source's stage, and a read that comes back
// short says nothing more waits, so a live writer's stream costs no
// FIONREAD at all. Only where the reads could not empty the pipe (more
// waits than a refill reads) is the rest asked for, and counted in.
TEST(AdaptiveSource, TheFillComesFromTheReadsWithoutAskingThePipe) {
    fixture f(2400);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    into_playing(f, dest, 2400);
    const long before = g_fionreads.load();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << i;
        if (i % 2 == 0) look_at_adaptive_pipe(f.source);
        f.write_sine(240);
    }
    EXPECT_EQ(g_fionreads.load() - before, 0);
    EXPECT_NEAR(f.state.source_fill_frames, 2400 - 240, 8);

    // 600 KiB waiting, more than one refill reads: the rest is asked for.
    fixture big(200000);
    ASSERT_EQ(fcntl(big.fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    big.write_sine(102400);
    EXPECT_EQ(read_adaptive_frames(big.source, dest.data(), 240), 0);
    EXPECT_EQ(big.state.source_fill_frames, 102400);
}

// The simulated clock of the tests that play a writer's timeline: the
// source's looks and transfers read it, the test moves it.
int64_t g_simulated_ns = 0;
int64_t simulated_ns() { return g_simulated_ns; }

// After a minute of writing the loop follows the writer's clock as its
// writes date it: a writer 300 ppm fast or slow, writing a transfer's
// worth of its own clock half a transfer after each transfer (the pipe
// looked at just after), is followed at its clock (the figure from the
// writes, the correction riding on it), the fill held where it was. On a
// simulated clock: every write is dated where it was made, whatever holds
// the test up.
TEST(AdaptiveSource, AfterAMinuteTheCorrectionIsTheClockOfTheWrites) {
    for (const double ppm : {300.0, -300.0}) {
        fixture f(2400);
        f.source.clock_ns = simulated_ns;
        g_simulated_ns = 1000000000;
        std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
        double owed = 0;
        auto writer = [&] {
            owed += 240 * (1 + ppm * 1e-6);
            const int n = static_cast<int>(owed);
            owed -= n;
            f.write_sine(n);
        };
        // A transfer every 5 ms; the writer writes 2.5 ms after each (the
        // start's transfers included), and a look 3 ms after it sees that.
        auto transfer = [&] {
            const int made = read_adaptive_frames(f.source, dest.data(), 240);
            g_simulated_ns += 2500000;
            writer();
            g_simulated_ns += 500000;
            look_at_adaptive_pipe(f.source);
            g_simulated_ns += 2000000;
            return made;
        };
        int call = 0;
        while (transfer() == 0 && ++call < 4000) {
        }
        ASSERT_LT(call, 4000);
        for (int i = 0; i < 200 * 75; ++i) ASSERT_EQ(transfer(), 240) << ppm << " " << i;
        EXPECT_TRUE(f.source.loop.follows_clock) << ppm;
        EXPECT_NEAR(f.source.loop.clock_ppm, ppm, 3.0);
        EXPECT_NEAR(f.state.source_ratio_ppm, ppm, 10.0);
        EXPECT_NEAR(f.state.source_fill_frames, 2400 - 240, 48) << ppm;
    }
}

// A machine that runs the event thread late: the completions later and
// later (to 14 ms, the queue holding 15), or every 5 s one seen 40 ms late,
// the queue dry for 25 ms (the three queued ahead of it seen at once after
// it, and the device's silence in between, which no transfer asked for),
// while the writer went on writing. The clock of the writes is its clock
// all the same: each write is placed where the device is, and the stretch
// closes at a dry queue.
TEST(AdaptiveSource, TheClockOfTheWritesLooksPastLateCompletionsAndADryQueue) {
    constexpr int kTransfers = 200 * 75;
    for (const bool dry : {false, true}) {
        for (const double ppm : {300.0, -300.0}) {
            fixture f(2400);
            f.source.clock_ns = simulated_ns;
            g_simulated_ns = 1000000000;
            std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
            double owed = 0;
            auto writer = [&](double frames) {
                owed += frames * (1 + ppm * 1e-6);
                const int n = static_cast<int>(owed);
                owed -= n;
                f.write_sine(n);
            };
            // How late completion i is seen, in seconds.
            auto late = [&](int i) { return dry ? (i % 1000 == 999 ? 0.040 : 0.0) : 0.014 * i / kTransfers; };
            int call = 0, made = 0;
            f.state.device_ahead_frames = 3 * 240;  // on time, three transfers queued ahead
            do {
                g_simulated_ns += 5000000;
                made = read_adaptive_frames(f.source, dest.data(), 240);
                writer(240);
            } while (made == 0 && ++call < 4000);
            ASSERT_LT(call, 4000);
            int relearning = 0;
            for (int i = 0; i < kTransfers; ++i) {
                // While the schedule is learnt again (the three queued ahead
                // of the late one, seen at once after it, and the first sent
                // after the gap) the completions say nothing of their lateness.
                f.state.device_unplaced = relearning > 0;
                f.state.device_ahead_frames = relearning > 0 ? 3 * 240 : 3 * 240 - late(i) * 48000;
                // A transfer's time later (half a millisecond, a handler's
                // time, for those seen at once after a late one), and this
                // one's lateness.
                g_simulated_ns += relearning > 2 ? 500000 : 5000000 + static_cast<int64_t>((late(i) - (i > 0 ? late(i - 1) : 0)) * 1e9);
                if (relearning == 0 && dry && late(i) > 0) {
                    writer(late(i) * 48000);  // the writer wrote that much more by now
                    ++f.state.queue_dry_count;
                    relearning = 4 + 1;
                }
                ASSERT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 240) << ppm << " " << i;
                look_at_adaptive_pipe(f.source);
                if (relearning > 2) {
                    --relearning;  // the ones queued ahead come back at once, a handler's time apart
                    writer(24);
                } else {
                    if (relearning > 0) --relearning;
                    writer(240 + (dry ? 0.0 : (late(i + 1) - late(i)) * 48000));
                }
            }
            EXPECT_TRUE(f.source.loop.follows_clock) << ppm;
            EXPECT_NEAR(f.source.loop.clock_ppm, ppm, 5.0) << (dry ? "a dry queue every 5 s" : "later and later");
        }
    }
}

// A live writer on the simulated clock: blocks of `block` frames, each
// written when its last frame is made on the writer's clock (ppm off the
// device's), late by a triangle from 0 to spread_ms and back over
// pattern_s, as a blocking writer: what the pipe has no room for waits.
struct timeline_writer {
    int block = 240;
    double ppm = 0;
    double spread_ms = 0;
    double pattern_s = 6.4;
};

struct timeline_run {
    double first_audio_s = -1;       // the first transfer that played
    std::vector<double> gaps_at_s;   // each run-dry after it, from the first audio
    std::vector<double> ratios;      // the correction in force, once a second of playing
    int32_t held_at_end = 0;
    double fill_mean_last_s = 0;     // the frames in hand after the transfers of the last second
};

// The device takes 240 frames every 5 ms and the pipe is looked at every
// millisecond between; the pipe is grown whenever the source asks, as the
// program's main thread does.
timeline_run play_timeline(fixture& f, const timeline_writer& w, double seconds) {
    f.source.clock_ns = simulated_ns;
    g_simulated_ns = 1000000000;
    const int64_t origin = g_simulated_ns;
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    std::vector<uint8_t> pending;
    size_t pending_at = 0;
    int64_t blocks = 0;
    timeline_run r;
    bool dry = false;
    double fill_sum = 0;
    int fill_count = 0;
    const double block_s = w.block / (kRate * (1 + w.ppm * 1e-6));
    for (int64_t ms = 1; ms <= static_cast<int64_t>(seconds * 1000); ++ms) {
        g_simulated_ns = origin + ms * 1000000;
        const double t = ms / 1000.0;
        for (;;) {
            const double due = static_cast<double>(blocks + 1) * block_s;
            const double x = due / w.pattern_s - std::floor(due / w.pattern_s);
            if (due + w.spread_ms * 1e-3 * (1.0 - std::fabs(2.0 * x - 1.0)) > t || pending_at < pending.size()) break;
            pending = f.sine_bytes(w.block);
            pending_at = 0;
            ++blocks;
        }
        if (pending_at < pending.size()) {
            const ssize_t n = write(f.fds[1], pending.data() + pending_at, pending.size() - pending_at);
            if (n > 0) pending_at += static_cast<size_t>(n);
        }
        if (ms % 5 != 0) {
            look_at_adaptive_pipe(f.source);
            continue;
        }
        const int made = read_adaptive_frames(f.source, dest.data(), 240);
        if (made > 0 && r.first_audio_s < 0) r.first_audio_s = t;
        if (r.first_audio_s >= 0 && made < 240 && !dry) r.gaps_at_s.push_back(t - r.first_audio_s);
        dry = r.first_audio_s >= 0 && made < 240;
        if (r.first_audio_s >= 0 && ms % 1000 == 0) r.ratios.push_back(f.state.source_ratio_ppm);
        if (t > seconds - 1) {
            fill_sum += f.state.source_fill_frames;
            ++fill_count;
        }
        const long wanted = f.state.pipe_wanted_bytes;
        if (wanted > f.state.input.capacity_bytes) {
            const int got = fcntl(f.fds[1], F_SETPIPE_SZ, static_cast<int>(wanted));
            if (got > 0) f.state.input.capacity_bytes = got;
        }
    }
    r.held_at_end = f.source.held_frames;
    r.fill_mean_last_s = fill_count > 0 ? fill_sum / fill_count : 0;
    return r;
}

// Writers on a simulated timeline, the pipe sized as the program sizes it.
// No run-dry after the first audio: for a network player whose lateness
// rises 37 ms a second from the start to 120 ms early-to-late (the fill
// held covers a large block and that spread from the start, and a writer
// of small blocks keeps its low latency); for one whose lateness goes to
// 400 ms, beyond that, one run-dry and not one a second (the lateness it
// shows is doubled in the first seconds). One-second blocks: no run-dry
// either (the pipe takes a block in one write, so the start waits for it
// whole), and the correction, once it follows the clock of the writes,
// is the writer's clock, also where the pipe could only be grown as the
// blocks came (what came in pieces through the small pipe dates no write:
// dated as they came, the first blocks put it hundreds of ppm off).
TEST(AdaptiveSource, WritersOnATimelinePlayWithoutARunDry) {
    struct timeline_case {
        const char* name;
        int32_t target;
        timeline_writer writer;
        double seconds;
        size_t most_run_dries;
        int32_t least_held, most_held;  // the fill held at the end
        double first_audio_by_s;
        bool clock_followed;            // the last minute's correction is the writer's clock
        bool sized_pipe = true;         // false: the fixture's 64 KiB, grown as the source asks
    };
    constexpr int32_t kThree = 3 * 240;
    const timeline_case rows[] = {
        {"network player, Lowest, +300 ppm", 720, {4096, 300, 120}, 30, 0, 4096 + kLargeBlockSpread + kThree,
         4096 + kLargeBlockSpread + kThree, 0.5, false},
        {"network player, profile 2, -300 ppm", 3072, {4096, -300, 120}, 30, 0, 4096 + kLargeBlockSpread + kThree,
         4096 + kLargeBlockSpread + kThree, 0.5, false},
        {"network player 400 ms early-to-late", 720, {4096, 0, 400}, 30, 1, 4096 + kLargeBlockSpread + kThree, 30000, 0.5,
         false},
        {"sox's 8 KiB writes, Lowest", 720, {2048, 300, 0}, 20, 0, 2048 + kThree, 2048 + kThree, 0.2, false},
        {"a graph's 1024-frame cycles, Lowest", 720, {1024, -300, 0}, 20, 0, 1024 + kThree, 1024 + kThree, 0.2, false},
        {"one-second blocks, Lowest, +300 ppm", 720, {kRate, 300, 0}, 200, 0, kRate + kLargeBlockSpread + kThree,
         kRate + kLargeBlockSpread + kThree, 2.5, true},
        {"one-second blocks, a pipe grown as they come", 720, {kRate, -300, 0}, 200, 2, kRate + kLargeBlockSpread + kThree,
         kRate + kLargeBlockSpread + 4 * kThree, 2.5, true, false},
    };
    for (const timeline_case& k : rows) {
        fixture f(k.target);
        if (k.sized_pipe) size_pipe_for_adaptive(f.fds[0], *f.state.settings.profile, k.target, 6, kRate);
        f.state.input.capacity_bytes = fcntl(f.fds[0], F_GETPIPE_SZ);
        const timeline_run r = play_timeline(f, k.writer, k.seconds);
        std::string dries;
        for (double at : r.gaps_at_s) dries += " " + std::to_string(at) + " s";
        ASSERT_GT(r.first_audio_s, 0) << k.name;
        EXPECT_LT(r.first_audio_s, k.first_audio_by_s) << k.name;
        EXPECT_LE(r.gaps_at_s.size(), k.most_run_dries) << k.name << ": run-dries at" << dries;
        EXPECT_GE(r.held_at_end, k.least_held) << k.name;
        EXPECT_LE(r.held_at_end, k.most_held) << k.name;
        if (k.clock_followed) {
            ASSERT_GE(r.ratios.size(), 60u) << k.name;
            double mean = 0, sd = 0;
            const std::vector<double> tail(r.ratios.end() - 60, r.ratios.end());
            for (double v : tail) mean += v / 60;
            for (double v : tail) sd += (v - mean) * (v - mean) / 60;
            EXPECT_NEAR(mean, k.writer.ppm, 5.0) << k.name;
            EXPECT_LT(std::sqrt(sd), 5.0) << k.name;
        }
    }
}

// A writer's block that fills the pipe (it waits in the writer's write for
// the rest) asks for a pipe twice as large, though every read empties it:
// so the next blocks come whole.
TEST(AdaptiveSource, ABlockThatFillsThePipeAsksForALargerOne) {
    // (Found before the first look: a backlog, so no block is learned from
    // it and only the full pipe can ask for more.)
    fixture f(2400);
    std::vector<uint8_t> dest(240 * kDeviceFrameBytes);
    f.write_sine(65536 / kPipeFrameBytes);  // 65532 bytes: less than a page free
    EXPECT_EQ(read_adaptive_frames(f.source, dest.data(), 240), 0);
    EXPECT_GE(f.state.pipe_wanted_bytes, 2 * 65536);
    // A block well inside the pipe asks for no more than it needs.
    fixture g(2400);
    EXPECT_EQ(read_adaptive_frames(g.source, dest.data(), 240), 0);
    g.write_sine(2000);
    EXPECT_EQ(read_adaptive_frames(g.source, dest.data(), 240), 0);
    EXPECT_LT(g.state.pipe_wanted_bytes, 65536);
}

}  // namespace
