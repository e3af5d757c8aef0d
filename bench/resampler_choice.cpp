// The three variable-ratio converters Debian ships, side by side in one run:
// libsoxr (SOXR_VR at its high and very high quality), libsamplerate (its
// three sinc converters, ratio changed between calls) and zita-resampler's
// VResampler (filter half-lengths 16, 32 and 48).
//
// For each: THD+N of a 1 kHz sine (-1 dBFS, stereo) converted at a fixed
// ratio of +300 ppm and at ratio 1, after the converter's start-up; the
// residual is what is left after a least-squares fit of a sine at the
// frequency the ratio gives (so distortion, noise, aliasing and imaging all
// count). At ratio 1 also how far the output is from the input itself (the
// best whole-sample delay, largest difference in 24-bit steps). And CPU time
// per second of audio at 96000 Hz, stereo, in blocks of 480 output frames
// (one 5 ms transfer) with the ratio moved on every block, as the playback
// path would.
//   bench_resampler_choice [seconds of audio for the CPU figure (20)]
#include <samplerate.h>
#include <soxr.h>
#include <zita-resampler/vresampler.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kChannels = 2;

// One converter behind one interface: out = frames wanted, returns frames
// made, consumes input from *in (advancing it) up to in_frames.
struct converter {
    virtual ~converter() = default;
    // ratio: output frames per input frame.
    virtual void set_ratio(double ratio) = 0;
    virtual long process(const float* in, long in_frames, long& used, float* out, long out_frames) = 0;
};

struct soxr_converter : converter {
    soxr_t s = nullptr;
    explicit soxr_converter(unsigned long recipe) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(recipe, SOXR_VR);
        // Variable rate: the io ratio given at creation is the largest it may take.
        s = soxr_create(2.0, 1.0, kChannels, &error, &io, &q, nullptr);
        if (error != nullptr) std::fprintf(stderr, "soxr: %s\n", error);
        soxr_set_io_ratio(s, 1.0, 0);
    }
    ~soxr_converter() override { soxr_delete(s); }
    void set_ratio(double ratio) override { soxr_set_io_ratio(s, 1.0 / ratio, 0); }
    long process(const float* in, long in_frames, long& used, float* out, long out_frames) override {
        size_t idone = 0, odone = 0;
        soxr_process(s, in, static_cast<size_t>(in_frames), &idone, out, static_cast<size_t>(out_frames), &odone);
        used = static_cast<long>(idone);
        return static_cast<long>(odone);
    }
};

struct src_converter : converter {
    SRC_STATE* s = nullptr;
    double ratio = 1.0;
    explicit src_converter(int type) {
        int error = 0;
        s = src_new(type, kChannels, &error);
    }
    ~src_converter() override { src_delete(s); }
    void set_ratio(double r) override { ratio = r; }
    long process(const float* in, long in_frames, long& used, float* out, long out_frames) override {
        SRC_DATA d{};
        d.data_in = in;
        d.data_out = out;
        d.input_frames = in_frames;
        d.output_frames = out_frames;
        d.src_ratio = ratio;
        src_process(s, &d);
        used = d.input_frames_used;
        return d.output_frames_gen;
    }
};

struct zita_converter : converter {
    VResampler r;
    explicit zita_converter(unsigned hlen) { r.setup(1.0, kChannels, hlen); r.set_rrfilt(0); }
    // VResampler's ratio is output rate over input rate; set_rratio scales it.
    void set_ratio(double ratio) override { r.set_rratio(ratio); }
    long process(const float* in, long in_frames, long& used, float* out, long out_frames) override {
        r.inp_count = static_cast<unsigned>(in_frames);
        r.inp_data = const_cast<float*>(in);
        r.out_count = static_cast<unsigned>(out_frames);
        r.out_data = out;
        r.process();
        used = in_frames - r.inp_count;
        return out_frames - r.out_count;
    }
};

struct candidate {
    const char* name;
    std::unique_ptr<converter> (*make)();
};

const candidate kCandidates[] = {
    {"soxr VR HQ (20-bit)", [] { return std::unique_ptr<converter>(new soxr_converter(SOXR_HQ)); }},
    {"soxr VR VHQ (28-bit)", [] { return std::unique_ptr<converter>(new soxr_converter(SOXR_VHQ)); }},
    {"samplerate SINC_FASTEST", [] { return std::unique_ptr<converter>(new src_converter(SRC_SINC_FASTEST)); }},
    {"samplerate SINC_MEDIUM", [] { return std::unique_ptr<converter>(new src_converter(SRC_SINC_MEDIUM_QUALITY)); }},
    {"samplerate SINC_BEST", [] { return std::unique_ptr<converter>(new src_converter(SRC_SINC_BEST_QUALITY)); }},
    {"zita VResampler hlen 16", [] { return std::unique_ptr<converter>(new zita_converter(16)); }},
    {"zita VResampler hlen 32", [] { return std::unique_ptr<converter>(new zita_converter(32)); }},
    {"zita VResampler hlen 48", [] { return std::unique_ptr<converter>(new zita_converter(48)); }},
};

std::vector<float> sine(int rate, double hz, double seconds, double amplitude) {
    const long n = static_cast<long>(rate * seconds);
    std::vector<float> v(static_cast<size_t>(n) * kChannels);
    for (long i = 0; i < n; ++i)
        for (int c = 0; c < kChannels; ++c)
            v[static_cast<size_t>(i * kChannels + c)] =
                static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate + c * 0.5));
    return v;
}

// Runs all of in through the converter in blocks of `block` output frames.
std::vector<float> convert(converter& cv, const std::vector<float>& in, long block) {
    std::vector<float> out;
    std::vector<float> buf(static_cast<size_t>(block) * kChannels);
    const long frames = static_cast<long>(in.size()) / kChannels;
    long at = 0;
    while (at < frames) {
        long used = 0;
        const long made = cv.process(in.data() + at * kChannels, std::min(frames - at, block * 2), used, buf.data(), block);
        at += used;
        out.insert(out.end(), buf.begin(), buf.begin() + made * kChannels);
        if (used == 0 && made == 0) break;
    }
    return out;
}

// THD+N in dB of channel 0 of out over [from, to): residual after a
// least-squares fit of a + b sin + c cos at the normalised frequency w.
double thd_n_db(const std::vector<float>& out, long from, long to, double w) {
    double s[3][3] = {}, r[3] = {};
    for (long i = from; i < to; ++i) {
        const double x = out[static_cast<size_t>(i * kChannels)];
        const double basis[3] = {1.0, std::sin(w * i), std::cos(w * i)};
        for (int a = 0; a < 3; ++a) {
            r[a] += basis[a] * x;
            for (int b = 0; b < 3; ++b) s[a][b] += basis[a] * basis[b];
        }
    }
    // Solve the 3x3 normal equations (Cramer).
    auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double coef[3];
    const double d = det(s);
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) m[a][b] = b == k ? r[a] : s[a][b];
        coef[k] = det(m) / d;
    }
    double residual = 0, signal = 0;
    for (long i = from; i < to; ++i) {
        const double fit = coef[0] + coef[1] * std::sin(w * i) + coef[2] * std::cos(w * i);
        const double x = out[static_cast<size_t>(i * kChannels)];
        residual += (x - fit) * (x - fit);
        signal += (fit - coef[0]) * (fit - coef[0]);
    }
    return 10 * std::log10(residual / signal);
}

// The input quantised to 24 bits, as it reaches the converter from the pipe.
void quantise_24(std::vector<float>& v) {
    for (float& x : v) x = static_cast<float>(std::lrint(x * 8388608.0) / 8388608.0);
}

// At ratio 1: the output against the input at the best whole-sample delay
// (-200..200): the largest difference in 24-bit steps.
double ratio_one_difference_lsb(const std::vector<float>& in, const std::vector<float>& out, long& best_delay) {
    double best = 1e30;
    best_delay = -1;
    const long n = static_cast<long>(std::min(in.size(), out.size())) / kChannels;
    for (long delay = -200; delay <= 200; ++delay) {
        double worst = 0;
        for (long i = 4000; i < n - 4000; ++i)
            worst = std::max(worst, std::fabs(static_cast<double>(out[static_cast<size_t>((i + delay) * kChannels)]) -
                                              in[static_cast<size_t>(i * kChannels)]));
        if (worst < best) {
            best = worst;
            best_delay = delay;
        }
    }
    return best * 8388608.0;
}

// White noise (-6 dBFS, uniform, 24-bit) through the converter at ratio 1:
// the difference from the input at the best whole-sample delay, in dB of
// the input's power (a sine near 1 kHz cannot show a band limit; noise does).
double noise_difference_db(const candidate& c, int rate) {
    std::vector<float> in(static_cast<size_t>(rate) * 2 * kChannels);
    unsigned seed = 12345;
    for (float& x : in) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>((static_cast<double>(seed) / 4294967296.0 - 0.5));
    }
    quantise_24(in);
    std::unique_ptr<converter> cv = c.make();
    cv->set_ratio(1.0);
    const std::vector<float> out = convert(*cv, in, 240);
    const long n = static_cast<long>(std::min(in.size(), out.size())) / kChannels;
    double best = 1e30;
    for (long delay = -200; delay <= 200; ++delay) {
        double diff = 0, power = 0;
        for (long i = 4000; i < n - 4000; ++i) {
            const double x = in[static_cast<size_t>(i * kChannels)];
            const double y = out[static_cast<size_t>((i + delay) * kChannels)];
            diff += (y - x) * (y - x);
            power += x * x;
        }
        best = std::min(best, diff / power);
    }
    return 10 * std::log10(best);
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU seconds per second of audio at 96000 Hz, 480-frame blocks, the ratio
// moved by a slow wobble of +/-300 ppm on every block.
double cpu_per_audio_second(converter& cv, double seconds) {
    const int rate = 96000;
    const std::vector<float> in = sine(rate, 1000, 1.0, 0.5);
    const long in_frames = static_cast<long>(in.size()) / kChannels;
    std::vector<float> out(480 * kChannels);
    const long blocks = static_cast<long>(seconds * rate / 480);
    long at = 0;
    const double start = thread_cpu_seconds();
    for (long b = 0; b < blocks; ++b) {
        cv.set_ratio(1.0 + 300e-6 * std::sin(b * 0.001));
        long made = 0;
        while (made < 480) {
            long used = 0;
            if (at + 1024 > in_frames) at = 0;
            made += cv.process(in.data() + at * kChannels, 1024, used, out.data() + made * kChannels, 480 - made);
            at += used;
        }
    }
    return (thread_cpu_seconds() - start) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const double cpu_seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int rate = 48000;
    std::vector<float> tone = sine(rate, 1000, 3.0, std::pow(10.0, -1.0 / 20));
    quantise_24(tone);
    std::printf("%-26s %14s %14s %18s %6s %16s %14s\n", "converter", "THD+N +300ppm", "THD+N ratio 1",
                "ratio 1: sine diff", "delay", "ratio 1: noise", "CPU 96k %core");
    for (const candidate& c : kCandidates) {
        double db[2];
        double diff = 0;
        long delay = -1;
        for (int k = 0; k < 2; ++k) {
            const double ratio = k == 0 ? 1.0 + 300e-6 : 1.0;
            std::unique_ptr<converter> cv = c.make();
            cv->set_ratio(ratio);
            const std::vector<float> out = convert(*cv, tone, 240);
            const long n = static_cast<long>(out.size()) / kChannels;
            db[k] = thd_n_db(out, rate / 2, n - rate / 4, 2 * M_PI * 1000 / (rate * ratio));
            if (k == 1) diff = ratio_one_difference_lsb(tone, out, delay);
        }
        std::unique_ptr<converter> cv = c.make();
        const double cpu = cpu_per_audio_second(*cv, cpu_seconds);
        const double noise = noise_difference_db(c, rate);
        std::printf("%-26s %11.1f dB %11.1f dB %14.0f LSB %6ld %13.1f dB %13.3f\n", c.name, db[0], db[1], diff, delay,
                    noise, 100.0 * cpu);
        std::fflush(stdout);
    }
    return 0;
}
