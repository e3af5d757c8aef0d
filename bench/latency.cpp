// End-to-end latency per profile: from a frame's write into the pipe (the
// harness's writer stamps each write of 4096 bytes, an atomic pipe write,
// on CLOCK_MONOTONIC) to its play-out by the simulated converter (stamped by
// the device, playout=, on the same clock), in real time (speed 1) with the
// writer at normal priority keeping the pipe full.
//   bench_latency [seconds per run (10)] [rate (48000)] [jobs (1)]
// Each profile runs twice: with the pipe's default 64 KiB capacity (the
// writer sets it back after the program has sized it) and with the
// capacity the program chose for the profile.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_run.h"

#include "run_batches.h"

namespace {

struct latency_figures {
    double min_ms = 0, median_ms = 0, mean_ms = 0, p99_ms = 0, max_ms = 0;
    size_t samples = 0;
};

latency_figures figures(std::vector<double> ms) {
    latency_figures f;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.samples = ms.size();
    f.min_ms = ms.front();
    f.max_ms = ms.back();
    f.median_ms = ms[ms.size() / 2];
    f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    double sum = 0;
    for (double v : ms) sum += v;
    f.mean_ms = sum / static_cast<double>(ms.size());
    return f;
}

// Latency of every stamped frame played after the first second of audio
// (while the pipe first fills, the writer is ahead of nothing).
std::vector<double> latencies(const e2e_result& r, const std::string& playout_path, int rate) {
    std::vector<double> out;
    std::ifstream in(playout_path);
    int64_t index = 0, play_ns = 0, first_ns = -1;
    while (in >> index >> play_ns) {
        if (first_ns < 0) first_ns = play_ns;
        if (play_ns - first_ns < 1000000000LL) continue;
        if (index < 0 || static_cast<size_t>(index) >= r.capture.frames.size()) continue;
        const int64_t k = r.capture.frames[static_cast<size_t>(index)].left;  // the counter (< 2^24 here)
        const auto at = std::lower_bound(r.write_stamps.begin(), r.write_stamps.end(), k,
                                         [](const write_stamp& s, int64_t frame) { return s.frames < frame; });
        if (at == r.write_stamps.end()) continue;
        out.push_back(static_cast<double>(play_ns - at->ns) / 1e6);
    }
    (void)rate;
    return out;
}

std::string one_run(int rate, int profile, bool default_pipe, int seconds) {
    char dir[] = "/tmp/brindlecast_latency_XXXXXX";
    if (mkdtemp(dir) == nullptr) return "mkdtemp failed\n";
    const std::string playout = std::string(dir) + "/playout.txt";
    e2e_options o;
    o.scenario = "feedback_jitter=1,playout=" + playout + ",signal_at=" + std::to_string(seconds * 1000) + ":SIGINT";
    o.args = {"-r", std::to_string(rate), "-p", std::to_string(profile), "--pipe", "{pipe}", "--minimal-log"};
    o.writer = pipe_writer::continuous;
    o.block_bytes = 4096;
    o.pipe_bytes = default_pipe ? 65536 : 0;
    o.frames = static_cast<int64_t>(rate) * (seconds + 3);
    o.want_trace = false;
    o.stamp_writes = true;
    o.timeout_ms = seconds * 3000 + 30000;
    const e2e_result r = run_brindlecast(o);
    const latency_figures f = figures(latencies(r, playout, rate));
    std::remove(playout.c_str());
    rmdir(dir);
    const counter_check check = check_counter_capture(r.capture.frames);
    const std::string line = r.sim_line("glitches");
    const size_t since = line.find("since first audio: ");
    const std::string glitches =
        since == std::string::npos ? "?" : line.substr(since + 19, line.find(' ', since + 19) - since - 19);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-6d %-7d %-8s %7zu %8.1f %8.1f %8.1f %8.1f %8.1f %9s %7zu %s\n", rate, profile,
                  default_pipe ? "64KiB" : "profile", f.samples, f.min_ms, f.median_ms, f.mean_ms, f.p99_ms,
                  f.max_ms, glitches.c_str(), check.gaps.size(),
                  check.ok && !r.sim_line("result: clean").empty() ? "clean" : "NOT clean");
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 48000;
    const int jobs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::printf("%-6s %-7s %-8s %7s %8s %8s %8s %8s %8s %9s %7s %s\n", "rate", "profile", "pipe", "samples",
                "min_ms", "median", "mean", "p99", "max", "glitches", "gaps", "run");
    std::fflush(stdout);
    struct job {
        int profile;
        bool default_pipe;
    };
    std::vector<job> all;
    for (int p = 0; p < 5; ++p)
        for (bool d : {true, false}) all.push_back({p, d});
    // Up to jobs runs at once, each in its own process; lines in table order.
    run_in_batches(all.size(), jobs, [&](size_t i, std::string& text) {
        text = one_run(rate, all[i].profile, all[i].default_pipe, seconds);
        return true;
    });
    return 0;
}
