// Soak of --pipewire: the real program on the simulated device with the
// device's clock off by a given ppm and feedback jitter, each run on a
// private headless PipeWire and WirePlumber of its own, a player
// (bench_pw_player, writing the counter stream from its real-time process
// callback and stamping every buffer) playing to the node for the whole run.
// Per run it reports what the device heard and what the latency did:
//   gaps        silence runs inside the player's audio in the capture
//               (frames the program or the device had to make up)
//   glitches    what the simulated device counted after the first audio
//               (underflows, overflows, microframes without a packet)
//   short/drop  the node's own counts: frames the device asked for before
//               the graph delivered them, frames the ring could not take
//   latency     from a buffer's write by the player to the converter
//               playing its first frame (playout stamps every 480 frames),
//               the first tenth of the run left out: mean, min, max, and
//               the spread of its 10-second means (the drift over the run)
//   bench_pipewire_soak [seconds per run (600)] [ppm list (0,100,-100,300,-300)] [jobs (5)] [profile (2)] [rt]
// rt: the player's threads run SCHED_FIFO 20 (chrt), as an application's
// audio thread does where RTKit grants it; otherwise at normal priority.
// Runs real time (the graph runs at the device's pace); jobs > 1 runs that
// many side by side, each in a process and a PipeWire of its own.
#include <libgen.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "run_batches.h"
#include "run_checks.h"

namespace {

constexpr int kRate = 48000;

struct write_mark {
    long long first;  // counter of the buffer's first frame
    long long ns;
};

std::vector<write_mark> read_marks(const std::string& path) {
    std::vector<write_mark> marks;
    std::ifstream in(path);
    write_mark m{};
    while (in >> m.first >> m.ns) marks.push_back(m);
    return marks;
}

// The number after `key` in text (-1 when absent).
long long number_after(const std::string& text, const std::string& key) {
    const size_t at = text.rfind(key);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + key.size());
}

struct latency_figures {
    size_t count = 0;
    double mean = 0, min = 0, max = 0, window_spread = 0;
};

// Latency of each stamped frame: its play-out time less the write time of
// the player's buffer that carried it.
latency_figures latencies(const e2e_result& r, const std::string& playout_path,
                          const std::vector<write_mark>& marks) {
    std::vector<std::pair<long long, double>> samples;  // (play-out ns, ms)
    std::ifstream in(playout_path);
    long long index = 0, ns = 0;
    // The capture holds the counter's low 24 bits (it wraps every 349.5 s at
    // 48 kHz); the marks hold it whole. Play-out stamps come in capture
    // order, so each is unwrapped to the value nearest the last one.
    constexpr long long kWrap = 1LL << 24;
    long long last = 0;
    while (in >> index >> ns) {
        if (index < 0 || static_cast<size_t>(index) >= r.capture.frames.size()) continue;
        const long long low = r.capture.frames[static_cast<size_t>(index)].left;
        if (low == 0) continue;
        long long k = (last & ~(kWrap - 1)) + low;
        if (k < last - kWrap / 2) k += kWrap;
        else if (k > last + kWrap / 2 && k >= kWrap) k -= kWrap;
        last = k;
        auto it = std::upper_bound(marks.begin(), marks.end(), k,
                                   [](long long v, const write_mark& m) { return v < m.first; });
        if (it == marks.begin()) continue;
        --it;
        samples.push_back({ns, (ns - it->ns) / 1e6});
    }
    latency_figures f;
    if (samples.size() < 20) return f;
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 10));
    f.count = samples.size();
    f.min = f.max = samples.front().second;
    double sum = 0;
    for (const auto& s : samples) {
        sum += s.second;
        f.min = std::min(f.min, s.second);
        f.max = std::max(f.max, s.second);
    }
    f.mean = sum / static_cast<double>(samples.size());
    // 10-second windows of play-out time.
    std::vector<double> means;
    double wsum = 0;
    size_t wn = 0;
    long long wstart = samples.front().first;
    for (const auto& s : samples) {
        if (s.first - wstart >= 10000000000LL) {
            if (wn > 0) means.push_back(wsum / static_cast<double>(wn));
            wsum = 0, wn = 0, wstart = s.first;
        }
        wsum += s.second, ++wn;
    }
    // A last window shorter than half of one is left out (unless it is the only one).
    if (wn > 0 && (means.empty() || samples.back().first - wstart >= 5000000000LL))
        means.push_back(wsum / static_cast<double>(wn));
    if (!means.empty())
        f.window_spread = *std::max_element(means.begin(), means.end()) - *std::min_element(means.begin(), means.end());
    return f;
}

bool soak_one(int ppm, int seconds, int profile, const std::string& player, std::string& text) {
    char line[768];
    pipewire_session session;
    if (!start_pipewire_session(session)) {
        std::snprintf(line, sizeof line, "%+5d  no private PipeWire: %s\n", ppm, session.why_not.c_str());
        text = line;
        return false;
    }
    const std::string playout = session.dir + "/playout.txt", marks_path = session.dir + "/writes.txt";
    e2e_options o;
    o.scenario = "rate_ppm=" + std::to_string(ppm) + ",feedback_jitter=1,playout=" + playout + ",playout_every=480";
    o.args = {"-r", std::to_string(kRate), "-p", std::to_string(profile), "--pipewire", "--minimal-log"};
    // BRINDLECAST_ARGS: more options for the program (e.g. --low-latency).
    if (const char* extra = std::getenv("BRINDLECAST_ARGS")) {
        std::stringstream words(extra);
        for (std::string w; words >> w;) o.args.push_back(w);
    }
    o.writer = pipe_writer::command;
    o.writer_command = player + " " + std::to_string(seconds) + " " + marks_path + " && sleep 0.5";
    o.stop_when_writer_done = true;
    o.want_trace = false;
    o.timeout_ms = seconds * 1000 + 60000;
    const e2e_result r = run_brindlecast(o);

    const counter_check check = check_counter_capture(r.capture.frames);
    const std::string glitch_line = r.sim_line("glitches");
    const long long glitches = number_after(glitch_line, "since first audio: ");
    long long cycles = -1, shorts = -1, dropped = -1, stalls = -1;
    const size_t at = r.out.rfind("PipeWire: ");
    if (at != std::string::npos)
        std::sscanf(r.out.c_str() + at, "PipeWire: %lld graph cycles, %lld frames short (played as silence), %lld "
                                        "frames dropped, %lld stalled cycles",
                    &cycles, &shorts, &dropped, &stalls);
    const latency_figures lat = latencies(r, playout, read_marks(marks_path));
    stop_pipewire_session(session);
    std::snprintf(line, sizeof line,
                  "%+5d %8.1f %6zu %9lld %7lld %6lld %7lld %9.2f %7.2f %7.2f %9.2f  %s\n", ppm,
                  static_cast<double>(check.audio_frames) / kRate, check.gaps.size(), glitches, shorts, dropped,
                  stalls, lat.mean, lat.min, lat.max, lat.window_spread,
                  check.ok && r.exit_status == 0 ? "ok" : (describe(check).substr(0, 60) + " / " +
                                                           std::to_string(r.exit_status)).c_str());
    text = line;
    // --low-latency: the queue's widenings and the packets lost, as the program said them.
    {
        const std::string& out = r.out;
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
    const size_t since = glitch_line.find("since first audio: ");
    if (since != std::string::npos) text += "       device since the first audio: " + glitch_line.substr(since + 19) + "\n";
    // The headroom the node's ring grew to, and when it last grew.
    const size_t grown = r.out.rfind("PipeWire: the graph was ");
    if (grown != std::string::npos)
        text += "      " + r.out.substr(grown, r.out.find('\n', grown) - grown) + " (" +
                std::to_string(count_of(r.out, "PipeWire: the graph was ")) + " growths)\n";
    // Where the gaps lie: seconds from the first audio frame, and length in frames.
    for (size_t g = 0; g < check.gaps.size() && g < 5; ++g)
        text += "      gap at " + std::to_string(static_cast<double>(check.gaps[g].at - check.first_audio_index) / kRate) +
                " s, " + std::to_string(check.gaps[g].length) + " frames\n";
    if (!check.ok || r.exit_status != 0) text += describe(r).substr(0, 2000) + "\n";
    return check.ok && r.exit_status == 0 && check.gaps.empty() && glitches == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const std::string list = argc > 2 ? argv[2] : "0,100,-100,300,-300";
    const int jobs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int profile = argc > 4 ? std::atoi(argv[4]) : 2;
    const bool rt_player = argc > 5 && std::string(argv[5]) == "rt";
    std::vector<int> ppms;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) ppms.push_back(std::atoi(item.c_str()));
    std::string self = argv[0];
    const std::string player = std::string(rt_player ? "chrt -f 20 " : "") + dirname(self.data()) + "/bench_pw_player";

    std::printf("%d s per run, 48000 Hz, profile %d, feedback_jitter=1, player %s\n", seconds, profile,
                rt_player ? "SCHED_FIFO 20" : "at normal priority");
    std::printf("%5s %8s %6s %9s %7s %6s %7s %9s %7s %7s %9s  %s\n", "ppm", "audio_s", "gaps", "glitches", "short",
                "drop", "stalls", "lat_mean", "min", "max", "10s_drift", "capture");
    std::fflush(stdout);
    const int unclean = run_in_batches(ppms.size(), jobs, [&](size_t i, std::string& text) {
        return soak_one(ppms[i], seconds, profile, player, text);
    });
    return unclean == 0 ? 0 : 1;
}
