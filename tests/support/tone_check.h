// How clean a captured sine is: the residual after a least-squares fit of
// a sine (frequency found by a fine search around the nominal one, so a
// converted tone's tiny pitch change is followed), in dB of the tone, over
// blocks of the capture's audible part.
#pragma once

#include <vector>

#include "wav_reader.h"

struct tone_check {
    long audible_frames = 0;
    double worst_block_db = 0;  // the worst block's residual (0 when none was measured)
    long blocks = 0;
    long blocks_over_80db = 0;  // blocks whose residual is above -80 dB (a gap, a bad frame)
    // Blocks left out because they hold silence (two frames in a row of
    // exact zeros on both channels, which no converted tone has): a gap,
    // whose cause the caller judges from the device's own account of late
    // packets. A single zero frame is measured with the rest of its block.
    long blocks_with_silence = 0;
};

// Left channel; blocks of block_frames starting skip_frames after the first
// non-silent frame and ending before the last one.
tone_check check_tone(const std::vector<wav_frame>& frames, int rate, double hz, long skip_frames, long block_frames);
