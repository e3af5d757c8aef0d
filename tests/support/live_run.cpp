/*
 * Plays one live-writer scenario through the program and turns what comes back into figures.
 * run_live_writer checks for the tools it needs, makes a temporary directory, fills the end-to-end
 * options for the chosen writer and calls run_brindlecast. The printed text then goes to
 * read_source_line and the captured frames to check_tone, count_gaps and, when asked for,
 * measure_latency, with the results gathered in one live_result. The play-out stamps lie in the
 * temporary directory, so they have to be read before it is removed.
 */
#include "live_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pipewire_session.h"
#include "tone_check.h"

namespace {

// The whole window is 2 * 2400 + 1 = 4801 frames, a tenth of a second at 48 kHz.
constexpr int kHalfWindow = 2400;  // frames each side of a play-out stamp for the 1 Hz sine's phase
// Half the width of the band around the settled latency; the count of outliers and the settling
// time both use it.
constexpr double kSettledMs = 2.0;

// The name goes into the shell command unquoted, so it has to be a plain word.
bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The shift up puts bit 23, the sign of a 24-bit sample, into bit 31, and the shift down copies it
// over the top byte: 0xC00000 becomes -4194304, which is -0.5 of full scale.
double right_sample(const wav_frame& f) { return static_cast<double>(static_cast<int32_t>(f.right << 8) >> 8) / 8388608.0; }

}  // namespace

// Silence is trimmed from both ends first, so the lead-in and the tail are no gaps and a wholly
// silent capture has none. The figures are added to what r already holds, so r should come in with
// zeros.
void count_gaps(const std::vector<wav_frame>& frames, int rate, live_result& r) {
    const auto silent = [](const wav_frame& f) { return f.left == 0 && f.right == 0; };
    size_t first = 0, last = frames.size();
    while (first < last && silent(frames[first])) ++first;
    while (last > first && silent(frames[last - 1])) --last;
    for (size_t i = first; i < last;) {
        if (!silent(frames[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < last && silent(frames[end])) ++end;
        // A run of 23 silent frames is passed over, one of 24 counts as 0.5 ms at 48 kHz.
        if (static_cast<long>(end - i) >= kGapFrames) {
            const double ms = static_cast<double>(end - i) * 1000.0 / rate;
            ++r.gaps;
            r.gap_ms += ms;
            r.longest_gap_ms = std::max(r.longest_gap_ms, ms);
        }
        // Frame i was silent, so end is past i and the loop moves on.
        i = end;
    }
}

// The last such line in the output counts when there are several. Without one, r keeps its
// defaults and source_found stays false.
void read_source_line(const std::string& out, live_result& r) {
    const size_t at = out.rfind("Source: Pipe-short: ");
    if (at == std::string::npos) return;
    r.source_found = true;
    // 20 is the length of the label searched for above; strtol stops at the first character after
    // the digits.
    r.pipe_short = std::strtol(out.c_str() + at + 20, nullptr, 10);
    const size_t w = out.find("Writer: ", at);
    // The word "measuring" stands where the figure would be, so offset_known stays false for it
    // instead of a zero being read as an offset.
    if (w != std::string::npos && out.compare(w + 8, 9, "measuring") != 0) {
        r.offset_known = true;
        r.offset_ppm = std::strtod(out.c_str() + w + 8, nullptr);
    }
}

// Each play-out stamp says when a captured frame was played. The phase of the 1 Hz sine around
// that frame tells which of the writer's frames it was, and the latency is the time it was played
// less the time it was due from the writer. Fewer than 8 usable stamps leave measured false.
live_latency measure_latency(const std::vector<wav_frame>& capture, const std::string& playout_path, int rate,
                             const std::vector<std::pair<int64_t, int64_t>>& writer_stamps) {
    live_latency l;
    l.absolute = !writer_stamps.empty();
    const double w = 2 * M_PI / rate;
    std::vector<double> c(2 * kHalfWindow + 1), s(2 * kHalfWindow + 1);
    double cc = 0, ss = 0;
    // Over a window symmetric about 0 the products of cosine and sine cancel, so the two parts can
    // be fitted apart, each by dividing its correlation by its own sum of squares (cc, ss).
    for (int n = -kHalfWindow; n <= kHalfWindow; ++n) {
        c[n + kHalfWindow] = std::cos(w * n);
        s[n + kHalfWindow] = std::sin(w * n);
        cc += c[n + kHalfWindow] * c[n + kHalfWindow];
        ss += s[n + kHalfWindow] * s[n + kHalfWindow];
    }
    std::ifstream in(playout_path);
    int64_t index = 0, ns = 0, first_ns = -1, prev_index = -1;
    double prev_j = 0, base_ms = 0;
    std::vector<double> t_s, ms;
    while (in >> index >> ns) {
        // The window needs kHalfWindow frames on both sides of the stamp, so stamps near either
        // end of the capture are left out.
        if (index < kHalfWindow || index + kHalfWindow >= static_cast<int64_t>(capture.size())) continue;
        // right(index + n) = A sin(theta + w n) = A sin(theta) cos(w n) + A cos(theta) sin(w n)
        double xc = 0, xs = 0;
        for (int n = -kHalfWindow; n <= kHalfWindow; ++n) {
            const double x = right_sample(capture[static_cast<size_t>(index + n)]);
            xc += x * c[n + kHalfWindow];
            xs += x * s[n + kHalfWindow];
        }
        const double p = xc / cc, q = xs / ss;
        double residual = 0;
        // Every seventh frame is enough for the check: 4800 / 7 + 1 = 686 frames, the same number
        // the sum is divided by below. The limit of 1e-8 on the mean square is an error of 1e-4 of
        // full scale.
        for (int n = -kHalfWindow; n <= kHalfWindow; n += 7) {
            const double e = right_sample(capture[static_cast<size_t>(index + n)]) - p * c[n + kHalfWindow] - q * s[n + kHalfWindow];
            residual += e * e;
        }
        // Only windows of the writer's sine, whole (no silence, no gap).
        if (std::fabs(std::hypot(p, q) - 0.5) > 0.01 || residual / (2 * kHalfWindow / 7 + 1) > 1e-8) continue;
        // p is A sin(theta) and q is A cos(theta), so atan2 gives theta, moved into 0 to 2 pi. A
        // theta of pi / 2 is a quarter of a second, frame 12000 at 48 kHz.
        double theta = std::atan2(p, q);
        if (theta < 0) theta += 2 * M_PI;
        const double j_mod = theta / (2 * M_PI) * rate;
        // The writer's frame: the one within a second whose phase this is,
        // the nearest to where the last one and the frames played since lead.
        double j = j_mod;
        // With the last frame at 60000 and 480 frames played since, 60480 is expected; a phase of
        // 12481 is then one whole second short at 48 kHz and becomes 60481. The first window has
        // nothing before it and is taken to lie in the stream's first second.
        if (prev_index >= 0) {
            const double expected = prev_j + static_cast<double>(index - prev_index);
            j = j_mod + std::round((expected - j_mod) / rate) * rate;
        }
        // Kept before the stamp lookup below can skip this window, so the count of whole seconds
        // carries on through it.
        prev_index = index;
        prev_j = j;
        double written_ms;
        if (l.absolute) {
            // A stamp holds the frame count at the end of its block, so the block with frame j is
            // the first whose count is above j; the stamps must be in ascending order. With stamps
            // at 480 and 960, frame 480 belongs to the second and was due 479 frames before it.
            const auto at = std::upper_bound(writer_stamps.begin(), writer_stamps.end(), static_cast<int64_t>(j),
                                             [](int64_t f, const std::pair<int64_t, int64_t>& st) { return f < st.first; });
            // No stamp covers this frame, so there is no write time to compare with.
            if (at == writer_stamps.end()) continue;
            // The block was written when its last frame was due: frame j is
            // due that much earlier on the writer's timeline.
            written_ms = (static_cast<double>(at->second) / 1e6) -
                         static_cast<double>(at->first - 1 - static_cast<int64_t>(j)) * 1000.0 / rate;
        } else {
            written_ms = j * 1000.0 / rate;
        }
        const double latency_ms = static_cast<double>(ns) / 1e6 - written_ms;
        // Without the writer's stamps the two clocks have no common zero, so the first latency is
        // taken off all of them and the figures start from 0.
        if (first_ns < 0) {
            first_ns = ns;
            base_ms = l.absolute ? 0 : latency_ms;
        }
        t_s.push_back(static_cast<double>(ns - first_ns) / 1e9);
        ms.push_back(latency_ms - base_ms);
    }
    if (ms.size() < 8) return l;
    l.measured = true;
    l.samples = ms.size();
    // The median keeps a few late stamps from moving the settled value. With 8 samples the tail is
    // the last two, and the larger of them is taken.
    std::vector<double> tail(ms.begin() + static_cast<long>(ms.size() * 3 / 4), ms.end());
    std::nth_element(tail.begin(), tail.begin() + static_cast<long>(tail.size() / 2), tail.end());
    l.settled_ms = tail[tail.size() / 2];
    for (size_t i = 0; i < ms.size(); ++i) {
        if (t_s[i] < 10.0) continue;
        const double off = std::fabs(ms[i] - l.settled_ms);
        l.worst_after_10s_ms = std::max(l.worst_after_10s_ms, off);
        if (off > kSettledMs) ++l.outside_after_10s;
    }
    // Walks back from the end to the last sample outside the band; the one after it is where
    // settling began. If the very last sample is outside, settle_s stays -1 and spread_ms 0.
    size_t from = ms.size();
    while (from > 0 && std::fabs(ms[from - 1] - l.settled_ms) <= kSettledMs) --from;
    if (from == ms.size()) return l;
    l.settle_s = t_s[from];
    const auto [lo, hi] = std::minmax_element(ms.begin() + static_cast<long>(from), ms.end());
    l.spread_ms = *hi - *lo;
    return l;
}

// A missing program or session ends in skipped with its reason and ran still false, which a test
// can tell from a run that went wrong.
live_result run_live_writer(const live_options& o) {
    live_result r;
    std::vector<const char*> needs;
    if (o.writer == live_writer::ffmpeg || o.writer == live_writer::snapcast) needs.push_back("ffmpeg");
    if (o.writer == live_writer::pipe_sink) needs.push_back("pw-play");
    if (o.writer == live_writer::snapcast) needs.insert(needs.end(), {"snapserver", "snapclient"});
    for (const char* program : needs)
        if (!have_program(program)) {
            r.skipped = std::string(program) + " is not installed";
            return r;
        }
    // mkdtemp writes the name it chose over the X's, so this has to be an array of its own and not
    // a literal.
    char dir[] = "/tmp/brindlecast-live-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        r.skipped = "no temporary directory";
        return r;
    }
    const std::string playout = std::string(dir) + "/playout.txt";
    pipewire_session session;
    e2e_options e;
    e.scenario = "rate_ppm=" + std::to_string(o.device_ppm) + ",feedback_jitter=1,signal_at=" + std::to_string(o.seconds * 1000);
    if (o.latency) e.scenario += ",playout=" + playout + ",playout_every=480";
    std::string pipe = "{pipe}";
    if (o.writer == live_writer::pipe_sink) {
        // The sink's configuration names the pipe, so its path is settled here, before the session
        // starts, and the program is given the same one.
        pipe = std::string(dir) + "/sink.pipe";
        session.pipe_sink_path = pipe;
        session.pipe_sink_rate = o.rate;
        const std::string tone = std::string(dir) + "/tone.wav";
        // The checks run in this order and stop at the first that fails. The tone lasts 30 s
        // longer than the run, so that it does not end before the stop signal.
        if (!write_tone_wav(tone, o.rate, o.seconds + 30) || !start_pipewire_session(session) ||
            !wait_for_pipewire_node("brindlecast", true, 10000)) {
            r.skipped = session.why_not.empty() ? "PipeWire's pipe sink did not appear" : session.why_not;
            stop_pipewire_session(session);
            std::string rm = std::string("rm -rf ") + dir;
            if (std::system(rm.c_str()) != 0) {}
            return r;
        }
        e.writer = pipe_writer::command;
        e.writer_command = "exec pw-play --target brindlecast " + tone;
    } else if (o.writer == live_writer::snapcast) {
        // The server reads its pipe at the stream's pace (ffmpeg, unpaced,
        // waits on it); the client plays by the server's clock into the
        // program's pipe. Ports of this run's own; a watchdog ends the server
        // and ffmpeg once the client (the shell, after its exec) is gone.
        const int port = 42000 + static_cast<int>(getpid() % 20000) / 2 * 2;
        // The stream port is even and the control port is the next one up, so two runs with
        // different even ports never share one. Process 12345 gets 54344 and 54345.
        const std::string d = dir;
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // on disk before the command below starts the server.
        std::ofstream(d + "/snapserver.conf")
            << "[server]\ndatadir = " << d << "\n[http]\nenabled = false\n[tcp]\nbind_to_address = 127.0.0.1\nport = "
            << port + 1 << "\n[stream]\nbind_to_address = 127.0.0.1\nport = " << port << "\ncodec = pcm\n"
            << "source = pipe://" << d << "/snapfifo?name=default&sampleformat=" << o.rate << ":16:2&mode=create\n"
            << "[logging]\nsink = file:" << d << "/server.log\n";
        e.writer = pipe_writer::command;
        // The loop gives the server up to 200 * 0.05 = 10 s to make its fifo. Inside the subshell
        // $$ is still the outer shell's process id, which snapclient keeps through exec, so kill
        // -0 fails once the client has ended.
        e.writer_command = "cd " + d + " && { snapserver -c snapserver.conf >/dev/null 2>&1 & s=$!; "
                           "for i in $(seq 200); do [ -p snapfifo ] && break; sleep 0.05; done; "
                           "ffmpeg -nostdin -loglevel error -f lavfi -i "
                           "'aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*t):s=" + std::to_string(o.rate) +
                           ":c=stereo:d=" + std::to_string(o.seconds + 60) + "' -f s16le -ar " + std::to_string(o.rate) +
                           " - > snapfifo 2>/dev/null & f=$!; "
                           "( while kill -0 $$ 2>/dev/null; do sleep 0.5; done; kill $f $s ) >/dev/null 2>&1 & "
                           "exec snapclient -h 127.0.0.1 -p " + std::to_string(port) +
                           " --player file:filename=stdout --mixer none --logsink=file:client.log > {pipe}; }";
    } else if (o.writer == live_writer::ffmpeg) {
        e.writer = pipe_writer::command;
        e.writer_command = "exec ffmpeg -nostdin -loglevel error -re -f lavfi -i "
                           "'aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*t):s=" + std::to_string(o.rate) +
                           ":c=stereo:d=" + std::to_string(o.seconds + 30) +
                           (o.ffmpeg_block_frames > 0 ? ":n=" + std::to_string(o.ffmpeg_block_frames) : std::string()) +
                           "' " + (o.ffmpeg_block_frames > 0 ? "-flush_packets 1 " : "") + "-f s24le -ar " +
                           std::to_string(o.rate) + " -y {pipe}";
    } else {
        e.writer = pipe_writer::paced;
        e.paced_block_frames = o.paced_block_frames;
        e.paced_period_ms = o.paced_period_ms;
        e.paced_rate = o.rate;
        e.stamp_writes = o.latency;
        e.paced_how = o.paced_how;
    }
    e.args = {"-r", std::to_string(o.rate), "-p", std::to_string(o.profile), "--pipe", pipe, "--minimal-log"};
    if (o.adaptive) e.args.push_back("--adaptive");
    if (o.writer == live_writer::snapcast) e.args.insert(e.args.end(), {"--format", "S16_LE"});
    if (o.target_ms > 0) e.args.insert(e.args.end(), {"--target-ms", std::to_string(o.target_ms)});
    if (o.log_interval_ms > 0) e.args.insert(e.args.end(), {"--log-interval", std::to_string(o.log_interval_ms)});
    e.want_trace = false;
    // Half as long again as the simulated run and a minute more: 20 s gives 90000 ms.
    e.timeout_ms = o.seconds * 1500 + 60000;
    r.run = run_brindlecast(e);
    r.ran = true;
    // Only after the run, since pw-play plays through this session until then.
    if (o.writer == live_writer::pipe_sink) stop_pipewire_session(session);
    read_source_line(r.run.out, r);
    if (o.writer == live_writer::paced) r.writer_drops = static_cast<long>(r.run.paced.blocks_dropped);
    if (r.run.capture.ok) {
        // At 48 kHz the last two arguments are 48000 frames, one second, and 960 frames, 20 ms.
        const tone_check t = check_tone(r.run.capture.frames, o.rate, 1000.0, o.rate, o.rate / 50);
        r.worst_block_db = t.worst_block_db;
        r.bad_blocks = t.blocks_over_80db;
        r.blocks = t.blocks;
        r.blocks_with_silence = t.blocks_with_silence;
        r.audible_frames = t.audible_frames;
        count_gaps(r.run.capture.frames, o.rate, r);
        if (o.latency) r.latency = measure_latency(r.run.capture.frames, playout, o.rate, r.run.paced.stamps);
    }
    std::remove(playout.c_str());
    const std::string rm = std::string("rm -rf ") + dir;
    if (std::system(rm.c_str()) != 0) {}
    return r;
}
