// Live writers on the computer's clock against a simulated device whose
// crystal is 0, +/-100 or +/-300 ppm off (one frame of feedback jitter),
// with and without --adaptive: the paced writer of the tests, `ffmpeg -re`,
// PipeWire's pipe sink (a private headless PipeWire, pw-play into it) and
// the Snapcast chain (c: ffmpeg's tone into a private snapserver's pipe,
// snapclient's file player into the program, S16_LE, on 127.0.0.1).
// Each run reports the program's own figures (pipe-short events, the
// writer's clock it measured), the writer's drops, how clean the tone came
// out (20 ms blocks after the first second with a residual above -80 dB: a
// gap, a dropped or misaligned frame), the gaps in the device's play-out
// between its first and last audio (count, total and longest, in ms) and
// the latency from the writer's
// timeline to the device's play-out: the settled value (against the paced
// writer's own stamps; for the others relative to the first frame played),
// when it settled within +/-2 ms of that and its spread after, and from
// 10 s on how many play-out stamps were further off than 2 ms (of all) and
// the largest departure in ms.
// The bursty writers (the paced writer shaped): n, a network player's
// 4096-frame blocks up to 120 ms early-to-late in bunches over 6.4 s; s, one
// 1 s block a second, written as a blocking writer would; x, 10 ms blocks
// with a 2 s stall at 60 s. For all: the pipe-short events, and the
// correction in force (the status line's Ratio, once a second) over the
// last third of the run: its mean and standard deviation. held_ms: the fill
// held as the program said it at the end (with --adaptive), the latency a
// user hears beyond the device's own.
//   bench_live_soak [seconds (600)] [jobs (3)] [writers: p f w c n s x (pfw)] [modes: a n (both)] [profile (2)] [ppm list]
//                   [--target-ms (0: the profile's)] [paced writer's block in frames (480)]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "live_run.h"
#include "run_batches.h"

namespace {

const char* writer_name(live_writer w, char letter) {
    if (letter == 'n') return "network-4096";
    if (letter == 's') return "1s-blocks";
    if (letter == 'x') return "stall-2s";
    if (letter == 'c') return "snapclient";
    return w == live_writer::paced ? "paced" : w == live_writer::ffmpeg ? "ffmpeg-re" : "pw-pipe-sink";
}

// Mean and standard deviation of the Ratio figures in the last third of the output's status lines.
void ratio_figures(const std::string& out, double& mean, double& sd) {
    std::vector<double> r;
    for (size_t at = out.find("Ratio: "); at != std::string::npos; at = out.find("Ratio: ", at + 1))
        r.push_back(std::strtod(out.c_str() + at + 7, nullptr));
    mean = sd = 0;
    if (r.size() < 3) return;
    const std::vector<double> tail(r.end() - static_cast<long>(r.size() / 3), r.end());
    for (double v : tail) mean += v / static_cast<double>(tail.size());
    for (double v : tail) sd += (v - mean) * (v - mean) / static_cast<double>(tail.size());
    sd = std::sqrt(sd);
}

// The fill held as the program said it last (the "Source:" line's
// "Fill: a/b frames (x/y ms)"): y, in ms; -1 where it is not said.
double held_ms_said(const std::string& out) {
    const size_t source = out.rfind("Source: ");
    if (source == std::string::npos) return -1;
    const size_t fill = out.find("Fill: ", source);
    const size_t slash = fill == std::string::npos ? fill : out.find('/', out.find('(', fill));
    if (slash == std::string::npos) return -1;
    return std::strtod(out.c_str() + slash + 1, nullptr);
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
    std::vector<char> letters;
    for (char m : modes)
        for (char w : writers)
            for (int ppm : ppms) {
                live_options o;
                o.writer = w == 'f'   ? live_writer::ffmpeg
                           : w == 'w' ? live_writer::pipe_sink
                           : w == 'c' ? live_writer::snapcast
                                      : live_writer::paced;
                o.adaptive = m == 'a';
                o.device_ppm = ppm;
                o.seconds = seconds;
                o.profile = profile;
                o.latency = true;
                o.target_ms = target_ms;
                o.paced_block_frames = paced_block;
                o.paced_period_ms = paced_block * 1000.0 / o.rate;
                o.log_interval_ms = 1000;
                if (w == 'n') {
                    o.paced_block_frames = 4096;
                    o.paced_period_ms = 4096 * 1000.0 / o.rate;
                    o.paced_how.spread_ms = 120;
                } else if (w == 's') {
                    o.paced_block_frames = o.rate;
                    o.paced_period_ms = 1000.0;
                    o.paced_how.blocking = true;
                } else if (w == 'x') {
                    o.paced_block_frames = o.rate / 100;
                    o.paced_period_ms = 10.0;
                    o.paced_how.stall_at_s = 60;
                    o.paced_how.stall_ms = 2000;
                }
                all.push_back(o);
                letters.push_back(w);
            }
    std::printf("%ds runs, profile %d, target %d ms (0: the profile's), paced blocks of %d frames, 48000 Hz, feedback_jitter=1\n",
                seconds, profile, target_ms, paced_block);
    std::printf("%-8s %-12s %6s | %10s %12s %6s | %9s %9s | %18s | %9s %8s %9s %16s | %16s %8s %s\n", "mode", "writer", "ppm",
                "pipe-short", "writer(ppm)", "drops", "bad20ms", "worst_dB", "gaps n/ms/longest", "lat_ms", "settle_s",
                "spread_ms", "out>2ms@10s", "ratio mean/sd", "held_ms", "run");
    std::fflush(stdout);
    const int unclean = run_in_batches(all.size(), jobs, [&](size_t i, std::string& text) {
        const live_options& o = all[i];
        const live_result r = run_live_writer(o);
        char buf[512];
        if (!r.ran) {
            std::snprintf(buf, sizeof buf, "%-8s %-12s %+6d | skipped: %s\n", o.adaptive ? "adaptive" : "plain",
                          writer_name(o.writer, letters[i]), o.device_ppm, r.skipped.c_str());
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
        double ratio_mean = 0, ratio_sd = 0;
        ratio_figures(r.run.out, ratio_mean, ratio_sd);
        char ratio[40] = "-";
        if (o.adaptive) std::snprintf(ratio, sizeof ratio, "%+.1f/%.1f", ratio_mean, ratio_sd);
        char gaps[48];
        std::snprintf(gaps, sizeof gaps, "%ld/%.0f/%.0f", r.gaps, r.gap_ms, r.longest_gap_ms);
        char held[16] = "-";
        if (o.adaptive && held_ms_said(r.run.out) >= 0) std::snprintf(held, sizeof held, "%.1f", held_ms_said(r.run.out));
        std::snprintf(buf, sizeof buf, "%-8s %-12s %+6d | %10ld %12s %6s | %4ld/%-4ld %9.1f | %18s | %9s %8s %9s %16s | %16s %8s %s\n",
                      o.adaptive ? "adaptive" : "plain", writer_name(o.writer, letters[i]), o.device_ppm, r.pipe_short, offset,
                      drops, r.bad_blocks, r.blocks, r.worst_block_db, gaps, lat, settle, spread, outside, ratio, held,
                      clean ? "ok" : describe(r.run).c_str());
        text = buf;
        return clean;
    });
    return unclean == 0 ? 0 : 1;
}
