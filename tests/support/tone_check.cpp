#include "tone_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

double sample(const wav_frame& f) { return static_cast<double>(static_cast<int32_t>(f.left << 8) >> 8) / 8388608.0; }

// Residual power over signal power of x[from, from+n) against the best sine
// of normalised frequency w (with offset).
double residual_db(const std::vector<wav_frame>& x, long from, long n, double w) {
    double s[3][3] = {}, r[3] = {};
    for (long i = 0; i < n; ++i) {
        const double v = sample(x[static_cast<size_t>(from + i)]);
        const double b[3] = {1.0, std::sin(w * i), std::cos(w * i)};
        for (int a = 0; a < 3; ++a) {
            r[a] += b[a] * v;
            for (int c = 0; c < 3; ++c) s[a][c] += b[a] * b[c];
        }
    }
    auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(s);
    double k[3];
    for (int j = 0; j < 3; ++j) {
        double m[3][3];
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) m[a][c] = c == j ? r[a] : s[a][c];
        k[j] = det(m) / d;
    }
    double res = 0, sig = 0;
    for (long i = 0; i < n; ++i) {
        const double fit = k[1] * std::sin(w * i) + k[2] * std::cos(w * i);
        const double e = sample(x[static_cast<size_t>(from + i)]) - k[0] - fit;
        res += e * e;
        sig += fit * fit;
    }
    return sig > 0 ? 10 * std::log10(res / sig + 1e-30) : 0;
}

}  // namespace

tone_check check_tone(const std::vector<wav_frame>& frames, int rate, double hz, long skip_frames, long block_frames) {
    tone_check t;
    long first = -1, last = -1;
    for (long i = 0; i < static_cast<long>(frames.size()); ++i)
        if (frames[static_cast<size_t>(i)].left != 0 || frames[static_cast<size_t>(i)].right != 0) {
            if (first < 0) first = i;
            last = i;
        }
    if (first < 0) return t;
    t.audible_frames = last - first + 1;
    const auto zero = [&](long i) { return frames[static_cast<size_t>(i)].left == 0 && frames[static_cast<size_t>(i)].right == 0; };
    for (long at = first + skip_frames; at + block_frames <= last; at += block_frames) {
        // Silence is two zero frames in a row (the device inserts whole
        // microframes of it). One alone is no silence: the test tones cross
        // zero on both channels at once twice a second, and a converted
        // frame that lands within a millionth of a frame of that crossing
        // is zero on both (about one crossing in 549000, measured with the
        // converter); a real one-frame hole is far off the fitted sine and
        // fails the residual like any other wrong frame.
        bool silent = false;
        for (long i = at; i + 1 < at + block_frames && !silent; ++i) silent = zero(i) && zero(i + 1);
        if (silent) {
            ++t.blocks_with_silence;
            continue;
        }
        // The tone's pitch moves by the conversion's ppm: a coarse search
        // over +/-2000 ppm, then a golden-section search around the best.
        auto at_ppm = [&](double ppm) { return residual_db(frames, at, block_frames, 2 * M_PI * hz * (1 + ppm * 1e-6) / rate); };
        double centre = 0, best = at_ppm(0);
        for (int step = -20; step <= 20; ++step) {
            const double db = at_ppm(step * 100.0);
            if (db < best) {
                best = db;
                centre = step * 100.0;
            }
        }
        const double g = (std::sqrt(5.0) - 1) / 2;
        double lo = centre - 100, hi = centre + 100;
        double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo), f1 = at_ppm(x1), f2 = at_ppm(x2);
        for (int i = 0; i < 40; ++i) {
            if (f1 < f2) {
                hi = x2; x2 = x1; f2 = f1; x1 = hi - g * (hi - lo); f1 = at_ppm(x1);
            } else {
                lo = x1; x1 = x2; f1 = f2; x2 = lo + g * (hi - lo); f2 = at_ppm(x2);
            }
        }
        best = std::min(best, std::min(f1, f2));
        if (t.blocks == 0 || best > t.worst_block_db) t.worst_block_db = best;
        if (best > -80.0) ++t.blocks_over_80db;
        ++t.blocks;
    }
    return t;
}
