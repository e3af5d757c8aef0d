/*
 * Makes a stereo signal whose two samples are tied to one running counter, and reads that counter
 * back from captured frames. The generator and both checkers share the same left/right formulas,
 * so a frame counts as whole only when its right sample matches its left. One checker holds a
 * capture to a single expected sequence; the other splits it into consecutive runs and tolerates
 * breaks. Both take a frame with two zero samples as silence.
 */
#include "counter_stream.h"

uint32_t counter_left(int64_t k) { return static_cast<uint32_t>(k) & 0xffffffu; }
// Where the left sample wraps to 0, at k = 2^24, this one is 1, so the frame still differs from
// silence.
uint32_t counter_right(int64_t k) { return static_cast<uint32_t>(k * 3 + 1) & 0xffffffu; }

void counter_frames(int64_t first, int64_t count, std::vector<uint8_t>& out) {
    // Each sample is stored low byte first: counter 1 becomes 01 00 00 04 00 00.
    out.resize(static_cast<size_t>(count) * kCounterFrameBytes);
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t l = counter_left(first + i), r = counter_right(first + i);
        uint8_t* p = &out[static_cast<size_t>(i) * kCounterFrameBytes];
        p[0] = static_cast<uint8_t>(l);
        p[1] = static_cast<uint8_t>(l >> 8);
        p[2] = static_cast<uint8_t>(l >> 16);
        p[3] = static_cast<uint8_t>(r);
        p[4] = static_cast<uint8_t>(r >> 8);
        p[5] = static_cast<uint8_t>(r >> 16);
    }
}

counter_check check_counter_capture(const std::vector<wav_frame>& frames, int64_t first_counter,
                                    int64_t never_sent) {
    constexpr size_t kMaxProblems = 10;
    counter_check check;
    int64_t expected = first_counter;
    int64_t silence_start = -1;
    auto problem = [&](const std::string& text) {
        if (check.problems.size() < kMaxProblems) check.problems.push_back(text);
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        const wav_frame& f = frames[i];
        const int64_t index = static_cast<int64_t>(i);
        if (f.left == 0 && f.right == 0) {
            // Leading silence is no gap, and a silence still open when the capture ends is never
            // recorded.
            if (check.first_audio_index >= 0 && silence_start < 0) silence_start = index;
            continue;
        }
        if (silence_start >= 0) {
            check.gaps.push_back({silence_start, index - silence_start});
            silence_start = -1;
        }
        if (check.first_audio_index < 0) check.first_audio_index = index;
        ++check.audio_frames;
        // Skipping it here means that, if it does play, it is reported as out of order.
        if (expected == never_sent) ++expected;
        // Which counter this frame carries, judged from its left sample near the expected one.
        const int64_t base = expected & ~int64_t{0xffffff};
        int64_t k = base | f.left;
        // The left sample has wrapped: with 0xffffff expected, a left of 2 means 0x1000002, not 2.
        if (k < expected - 0x800000) k += 0x1000000;
        if (f.right != counter_right(k)) {
            problem("frame at " + std::to_string(index) + " is not whole: left " + std::to_string(f.left) + " right " +
                    std::to_string(f.right));
        } else if (k != expected) {
            problem("frame at " + std::to_string(index) + " carries " + std::to_string(k) + ", expected " +
                    std::to_string(expected) + (k < expected ? " (duplicate or reordered)" : " (frames lost)"));
        }
        // Follows the frame actually heard, so one loss gives one problem: 15 where 10 was
        // expected makes 16 next. A broken frame just counts as the expected one.
        expected = (f.right == counter_right(k) ? k : expected) + 1;
        check.last_counter = expected - 1;
    }
    check.ok = check.audio_frames > 0 && check.problems.empty();
    if (check.audio_frames == 0) check.problems.push_back("no audio in the capture");
    return check;
}

std::string describe(const counter_check& check) {
    std::string text = "audio frames " + std::to_string(check.audio_frames) + ", first at " +
                       std::to_string(check.first_audio_index) + ", last counter " +
                       std::to_string(check.last_counter) + ", gaps " + std::to_string(check.gaps.size());
    for (size_t i = 0; i < check.gaps.size() && i < 5; ++i)
        text += " [" + std::to_string(check.gaps[i].at) + "+" + std::to_string(check.gaps[i].length) + "]";
    for (const std::string& p : check.problems) text += "\n  " + p;
    return text;
}

int64_t first_counter_played(const std::vector<wav_frame>& frames) {
    for (const wav_frame& f : frames)
        if (f.left != 0 || f.right != 0) return f.left;  // counters stay below 2^24 in the tests
    return 0;
}

counter_runs find_counter_runs(const std::vector<wav_frame>& frames) {
    counter_runs result;
    int64_t previous = 0;
    for (const wav_frame& f : frames) {
        if (f.left == 0 && f.right == 0) continue;
        const int64_t k = f.left;
        // A foreign frame leaves previous alone, so it does not split a run: 1, 2, a broken frame,
        // 3 gives one run 1 to 3. Repeated counters are foreign too.
        if (f.right != counter_right(k) || k <= previous) {
            ++result.foreign;
            continue;
        }
        if (result.runs.empty() || k != previous + 1) result.runs.push_back({k, k});
        result.runs.back().last = k;
        previous = k;
    }
    return result;
}
