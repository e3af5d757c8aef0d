// A test signal that says where every frame came from: frame k (counted from
// 1) carries k in its left sample and 3k+1 in its right (both 24-bit, so no
// frame is ever all zero), and a checker that reads it back from a capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wav_reader.h"

inline constexpr int kCounterFrameBytes = 6;

// Pipe bytes of frames first .. first+count-1.
void counter_frames(int64_t first, int64_t count, std::vector<uint8_t>& out);
uint32_t counter_left(int64_t k);
uint32_t counter_right(int64_t k);

struct silence_run {
    int64_t at = 0;      // capture frame index where the run starts
    int64_t length = 0;  // frames
};

struct counter_check {
    bool ok = false;                  // audio present, whole, consecutive from the first counter
    int64_t first_audio_index = -1;   // capture index of frame 1
    int64_t audio_frames = 0;         // non-silent frames
    int64_t last_counter = 0;         // counter of the last non-silent frame
    std::vector<silence_run> gaps;    // silence between the first and last audio frame
    std::vector<std::string> problems;  // first few faults, in capture order
};

// The audio must begin with counter first_counter (1 unless stale frames were
// drained); never_sent (0: none) is a counter the writer never finished, which
// must not play.
counter_check check_counter_capture(const std::vector<wav_frame>& frames, int64_t first_counter = 1,
                                    int64_t never_sent = 0);
std::string describe(const counter_check& check);

// The counter of the first frame that is not silence (0 when all are): where
// a writer that may have started before the drain was first heard.
int64_t first_counter_played(const std::vector<wav_frame>& frames);

// A counter stream that broke off once and went on (the device was pulled
// and came back: the frames in flight were lost): the runs of consecutive
// counters the capture holds, and frames that are not the stream's or come
// out of order. Silence between frames is allowed anywhere.
struct counter_runs {
    struct run {
        int64_t first = 0, last = 0;
    };
    std::vector<run> runs;
    int64_t foreign = 0;  // non-silent frames that are no counter frame, or go backwards
};
counter_runs find_counter_runs(const std::vector<wav_frame>& frames);
