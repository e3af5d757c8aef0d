// Soak on the simulated device in its fast mode: the real program, a writer
// of the counter stream that keeps the pipe full, and per run the glitches
// the device heard after the first audio, the program's underruns and
// overruns, frames lost or repeated in what the device played, the
// program's CPU time per second of audio and its peak resident memory.
//   bench_soak [simulated seconds per run (60)] [speed (20)] [jobs (1)] [runs]
// jobs > 1 runs that many at once, each in a child process of its own (so
// that its CPU time and peak memory are its program's alone); runs is a
// comma-separated list of RATE/PROFILE/PPM (default: the whole matrix).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_run.h"

#include "run_batches.h"

namespace {

struct soak_run {
    int rate;
    int profile;
    int ppm;
};

// The last "Underruns: N, Overruns: M" of the status line.
void last_counters(const std::string& out, long& underruns, long& overruns) {
    const size_t at = out.rfind("Underruns: ");
    underruns = overruns = -1;
    if (at == std::string::npos) return;
    std::sscanf(out.c_str() + at, "Underruns: %ld, Overruns: %ld", &underruns, &overruns);
}

double seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// One run: its table line (and the device's complaint when not clean).
bool soak_one(const soak_run& r, int sim_seconds, int speed, std::string& text) {
    e2e_options o;
    o.scenario = "speed=" + std::to_string(speed) + ",rate_ppm=" + std::to_string(r.ppm) +
                 ",feedback_jitter=1,signal_at=" + std::to_string(sim_seconds * 1000) + ":SIGINT";
    o.args = {"-r", std::to_string(r.rate), "-p", std::to_string(r.profile), "--pipe", "{pipe}", "--minimal-log"};
    // BRINDLECAST_ARGS: more options for the program (e.g. --low-latency).
    if (const char* extra = std::getenv("BRINDLECAST_ARGS")) {
        std::stringstream words(extra);
        for (std::string w; words >> w;) o.args.push_back(w);
    }
    o.writer = pipe_writer::continuous;
    o.frames = static_cast<int64_t>(r.rate) * (sim_seconds + 2);  // more than the run plays
    o.want_trace = false;
    o.timeout_ms = (sim_seconds * 1000 / speed + 20) * 3 + 30000;

    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    const e2e_result res = run_brindlecast(o);
    getrusage(RUSAGE_CHILDREN, &after);

    long underruns, overruns;
    last_counters(res.out, underruns, overruns);
    const counter_check check = check_counter_capture(res.capture.frames);
    const double audio_s = static_cast<double>(check.audio_frames) / r.rate;
    const double cpu_s = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                         seconds(before.ru_stime);
    // "... since first audio: N (...)": the glitches after warm-up.
    const std::string line = res.sim_line("glitches");
    const size_t since = line.find("since first audio: ");
    const std::string glitches =
        since == std::string::npos ? "?" : line.substr(since + 19, line.find(' ', since + 19) - since - 19);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-6d %-7d %-6d %9s %9ld %9ld %9.1f %7zu %12.2f %10.1f %s\n", r.rate, r.profile,
                  r.ppm, glitches.c_str(), underruns, overruns, audio_s, check.gaps.size(),
                  audio_s > 0 ? 1000.0 * cpu_s / audio_s : 0.0, after.ru_maxrss / 1024.0,
                  check.ok ? "ok" : describe(check).substr(0, 80).c_str());
    text = buf;
    // --low-latency: the queue's widenings and the packets lost, as the program said them.
    {
        const std::string& out = res.out;
        size_t widened = 0, at = 0, last = std::string::npos;
        while ((at = out.find("\nPlayback queue widened", at)) != std::string::npos) last = at++, ++widened;
        // "... of audio played (N frames), P packets lost (F frames), ...": the lost part.
        const size_t played = out.rfind("of audio played (");
        const size_t lost = played == std::string::npos ? played : out.find("), ", played);
        if (widened > 0 || lost != std::string::npos)
            text += "       widened " + std::to_string(widened) + "x" +
                    (last == std::string::npos ? std::string() : ", last: " + out.substr(last + 1, out.find('\n', last + 1) - last - 1)) +
                    (lost == std::string::npos ? std::string() : "; " + out.substr(lost + 3, out.find(',', lost + 3) - lost - 3)) + "\n";
    }
    // The device's own count of what it missed, after the first audio.
    if (since != std::string::npos) text += "       device since the first audio: " + line.substr(since + 19) + "\n";
    const bool clean = check.ok && !res.sim_line("result: clean").empty();
    if (res.sim_line("result: clean").empty()) text += "       " + describe(res) + "\n";
    return clean;
}

std::vector<soak_run> parse_runs(const char* list) {
    std::vector<soak_run> runs;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        soak_run r{};
        if (std::sscanf(item.c_str(), "%d/%d/%d", &r.rate, &r.profile, &r.ppm) == 3) runs.push_back(r);
    }
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    const int sim_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int speed = argc > 2 ? std::atoi(argv[2]) : 20;
    const int jobs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::vector<soak_run> runs;
    if (argc > 4) {
        runs = parse_runs(argv[4]);
    } else {
        for (int rate : {44100, 48000, 88200, 96000})
            for (int ppm : {0, 1000, -1000}) runs.push_back({rate, 2, ppm});
        for (int profile : {0, 1, 3, 4}) runs.push_back({48000, profile, 0});
    }

    std::printf("%-6s %-7s %-6s %9s %9s %9s %9s %7s %12s %10s %s\n", "rate", "profile", "ppm", "glitches",
                "underrun", "overrun", "audio_s", "gaps", "cpu_ms/s", "rss_MiB", "counter check");
    std::fflush(stdout);
    // jobs == 1 runs one after another in the same way, a process each.
    const int unclean = run_in_batches(runs.size(), jobs, [&](size_t i, std::string& text) {
        return soak_one(runs[i], sim_seconds, speed, text);
    });
    return unclean == 0 ? 0 : 1;
}
