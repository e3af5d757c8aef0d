// The program's ring of packet frame counts, replayed from the device's
// trace: every feedback value delivered in range pushes one row of eight
// counts whose sum is the value, every warm playback resubmission pops one
// count per packet. Each warm resubmission's size is checked against the
// counts it should have popped, so packet sizes that do not follow the
// feedback the device sent (a value read at the wrong place) show up.
#pragma once

#include <string>

#include "e2e_run.h"

struct ring_replay_result {
    int checked = 0;      // warm resubmissions compared
    int matched = 0;
    std::string first_mismatch;  // "transfer ... expected E bytes, sent S"
};

ring_replay_result replay_ring(const e2e_result& r);
