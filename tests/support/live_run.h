// One run of the program on the simulated device with a live writer on the
// computer's clock (the tests' paced writer, `ffmpeg -re`, PipeWire's pipe
// sink fed by pw-play, or a Snapcast server and client on 127.0.0.1), and
// what it shows: the "Source: ..." line the
// program printed, the writer's drops, how clean the 1 kHz tone on the left
// channel came out, and the latency from the writer's timeline to the
// device's play-out, found from the 1 Hz sine on the right channel (its
// phase is the writer's position within a second of its stream).
#pragma once

#include <string>
#include <vector>

#include "e2e_run.h"

// snapcast: ffmpeg's tone (S16_LE) into a private snapserver's pipe source,
// snapclient's file player to standard output into the program's pipe
// (`--format S16_LE`), as a network player's room is set up.
enum class live_writer { paced, ffmpeg, pipe_sink, snapcast };

struct live_options {
    live_writer writer = live_writer::paced;
    int device_ppm = 0;
    bool adaptive = true;
    int seconds = 20;           // simulated seconds until the stop signal
    int rate = 48000;
    int profile = 2;
    int target_ms = 0;          // --target-ms when not 0
    int paced_block_frames = 480;
    double paced_period_ms = 10.0;
    // ffmpeg: packets of this many frames, each written at once (0: its own
    // defaults, 1024-frame packets gathered into 32 KiB writes).
    int ffmpeg_block_frames = 0;
    bool latency = false;       // stamp the play-out and measure the latency
    paced_shape paced_how;      // the paced writer's lateness, blocking writes, a stall
    int log_interval_ms = 0;    // --log-interval when not 0 (the status line's figures, each interval)
};

struct live_latency {
    bool measured = false;
    // Against the writer's stamps (paced writer), else against its ideal
    // timeline from the first frame played (absolute = false: only the
    // spread and the settling mean something).
    bool absolute = false;
    double settled_ms = 0;      // the median of the last quarter
    double settle_s = -1;       // from the first audio until it stays within +/-2 ms of that (-1: never)
    double spread_ms = 0;       // max - min after settling
    // From 10 s after the first audio on: the stamps off the settled value by
    // more than 2 ms, and the largest departure (a single late stamp of a
    // loaded machine shows here without hiding the rest of the run).
    size_t outside_after_10s = 0;
    double worst_after_10s_ms = 0;
    size_t samples = 0;
};

struct live_result {
    bool ran = false;
    std::string skipped;        // why the run could not be made (a program or PipeWire missing)
    e2e_result run;
    bool source_found = false;
    long pipe_short = -1;
    bool offset_known = false;
    double offset_ppm = 0;
    long writer_drops = -1;     // -1: the writer does not count them
    double worst_block_db = 0;  // the tone's worst 20 ms block after the first second of audio
    long bad_blocks = 0;        // blocks above -80 dB
    long blocks = 0;
    long blocks_with_silence = 0;  // left out of the figures above (see tone_check)
    long audible_frames = 0;
    // Silence between the first and the last audio the device played (runs
    // of at least kGapFrames frames of exact zeros on both channels).
    long gaps = 0;
    double gap_ms = 0;          // all of them
    double longest_gap_ms = 0;
    live_latency latency;
};

live_result run_live_writer(const live_options& options);

inline constexpr long kGapFrames = 24;  // half a millisecond at 48 kHz: no tone's samples are both zero that long

// The gaps in a capture's play-out, from its first non-silent frame to its last.
void count_gaps(const std::vector<wav_frame>& frames, int rate, live_result& r);

// "Source: Pipe-short: N  Writer: X ppm ..." read from the program's output.
void read_source_line(const std::string& out, live_result& r);

// Latency figures from the capture's right channel, the play-out stamps
// ("capture_index ns" lines) and the writer's (frames, ns) stamps (empty:
// the writer's ideal timeline).
live_latency measure_latency(const std::vector<wav_frame>& capture, const std::string& playout_path, int rate,
                             const std::vector<std::pair<int64_t, int64_t>>& writer_stamps);
