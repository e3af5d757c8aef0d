// Live writers on the computer's clock against a simulated device whose
// crystal is 0, +/-100 or +/-300 ppm off (one frame of feedback jitter),
// with and without --adaptive: the paced writer of the tests, `ffmpeg -re`
// and PipeWire's pipe sink (a private headless PipeWire, pw-play into it).
// Each run reports the program's own figures (pipe-short events, the
// writer's clock it measured), the writer's drops, how clean the tone came
// out (20 ms blocks after the first second with a residual above -80 dB: a
// gap, a dropped or misaligned frame) and the latency from the writer's
// timeline to the device's play-out: the settled value (against the paced
// writer's own stamps; for the others relative to the first frame played),
// when it settled within +/-2 ms of that and its spread after, and from
// 10 s on how many play-out stamps were further off than 2 ms (of all) and
// the largest departure in ms.
//   bench_live_soak [seconds (600)] [jobs (3)] [writers: p f w (all)] [modes: a n (both)] [profile (2)] [ppm list]
//                   [--target-ms (0: the profile's)] [paced writer's block in frames (480)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "live_run.h"
#include "run_batches.h"

namespace {

const char* writer_name(live_writer w) {
    return w == live_writer::paced ? "paced" : w == live_writer::ffmpeg ? "ffmpeg-re" : "pw-pipe-sink";
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const int jobs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string writers = argc > 3 ? argv[3] : "pfw";
    const std::string modes = argc > 4 ? argv[4] : "an";
    const int profile = argc > 5 ? std::atoi(argv[5]) : 2;
    std::vector<int> ppms = {0, 100, -100, 300, -300};
    if (argc > 6) {
        ppms.clear();
        std::stringstream list(argv[6]);
        for (std::string item; std::getline(list, item, ',');) ppms.push_back(std::atoi(item.c_str()));
    }
    const int target_ms = argc > 7 ? std::atoi(argv[7]) : 0;
    const int paced_block = argc > 8 ? std::atoi(argv[8]) : 480;
    std::vector<live_options> all;
    for (char m : modes)
        for (char w : writers)
            for (int ppm : ppms) {
                live_options o;
                o.writer = w == 'p' ? live_writer::paced : w == 'f' ? live_writer::ffmpeg : live_writer::pipe_sink;
                o.adaptive = m == 'a';
                o.device_ppm = ppm;
                o.seconds = seconds;
                o.profile = profile;
                o.latency = true;
                o.target_ms = target_ms;
                o.paced_block_frames = paced_block;
                o.paced_period_ms = paced_block * 1000.0 / o.rate;
                all.push_back(o);
            }
    std::printf("%ds runs, profile %d, target %d ms (0: the profile's), paced blocks of %d frames, 48000 Hz, feedback_jitter=1\n",
                seconds, profile, target_ms, paced_block);
    std::printf("%-8s %-12s %6s | %10s %12s %6s | %9s %9s | %9s %8s %9s %16s %s\n", "mode", "writer", "ppm", "pipe-short",
                "writer(ppm)", "drops", "bad20ms", "worst_dB", "lat_ms", "settle_s", "spread_ms", "out>2ms@10s", "run");
    std::fflush(stdout);
    const int unclean = run_in_batches(all.size(), jobs, [&](size_t i, std::string& text) {
        const live_options& o = all[i];
        const live_result r = run_live_writer(o);
        char buf[512];
        if (!r.ran) {
            std::snprintf(buf, sizeof buf, "%-8s %-12s %+6d | skipped: %s\n", o.adaptive ? "adaptive" : "plain",
                          writer_name(o.writer), o.device_ppm, r.skipped.c_str());
            text = buf;
            return true;
        }
        char offset[32] = "?", drops[24] = "-", lat[32] = "-", settle[16] = "-", spread[16] = "-", outside[40] = "-";
        if (r.offset_known) std::snprintf(offset, sizeof offset, "%+.1f", r.offset_ppm);
        if (r.writer_drops >= 0) std::snprintf(drops, sizeof drops, "%ld", r.writer_drops);
        if (r.latency.measured) {
            std::snprintf(lat, sizeof lat, r.latency.absolute ? "%.1f" : "rel", r.latency.settled_ms);
            std::snprintf(outside, sizeof outside, "%zu/%zu %.1f", r.latency.outside_after_10s, r.latency.samples,
                          r.latency.worst_after_10s_ms);
            if (r.latency.settle_s >= 0) {
                std::snprintf(settle, sizeof settle, "%.1f", r.latency.settle_s);
                std::snprintf(spread, sizeof spread, "%.2f", r.latency.spread_ms);
            } else {
                std::snprintf(settle, sizeof settle, "never");
            }
        }
        const bool clean = r.run.exited && r.run.exit_status == 0 && r.source_found;
        std::snprintf(buf, sizeof buf, "%-8s %-12s %+6d | %10ld %12s %6s | %4ld/%-4ld %9.1f | %9s %8s %9s %16s %s\n",
                      o.adaptive ? "adaptive" : "plain", writer_name(o.writer), o.device_ppm, r.pipe_short, offset, drops,
                      r.bad_blocks, r.blocks, r.worst_block_db, lat, settle, spread, outside,
                      clean ? "ok" : describe(r.run).c_str());
        text = buf;
        return clean;
    });
    return unclean == 0 ? 0 : 1;
}
