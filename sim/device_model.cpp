/*
 * Simulates a USB audio device in steps of one 125 us microframe, driven by the times its callers
 * pass in. model_control checks the set-up requests and starts the stream; model_submit queues
 * transfers in m.transfers, giving each a range of slots on its endpoint. model_advance then runs
 * the microframes that have passed: playback packets fill the FIFO, the sample clock drains it
 * into the capture, and the frames consumed become the feedback values. A finished, cancelled or
 * expired transfer turns ready and waits for model_take_due to hand it over. model_begin must come
 * first, and model_end closes the files and reports the result.
 */
#include "device_model.h"

#include <libusb.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "error_names.h"

namespace {

constexpr int kTraceLinesPerKind = 20;

// The ten configuration requests the device understands.
enum class request_kind { status_read, mode, rate_capture, rate_playback, reg, reg_rate, enable };

struct control_request {
    const char* label;
    uint8_t request_type;
    uint8_t request;
    uint16_t value;  // ignored for reg_rate: one of the rate register values
    uint16_t index;
    uint16_t length;
    request_kind kind;
};

// The order matters: an entry's position plus one is the number that fail_request in the
// configuration is compared with, and the position indexes requests_seen. Number 3, for example,
// is the rate request for the capture endpoint. Moving an entry would make existing configurations
// fail another request.
constexpr control_request kRequests[10] = {
    {"Status Check", 0xc0, 0x49, 0x0000, 0x0000, 1, request_kind::status_read},
    {"Set Initial Mode", 0x40, 0x49, 0x0010, 0x0000, 0, request_kind::mode},
    {"Set Rate on Capture EP (0x86)", 0x22, 0x01, 0x0100, 0x0086, 3, request_kind::rate_capture},
    {"Set Rate on Playback EP (0x02)", 0x22, 0x01, 0x0100, 0x0002, 3, request_kind::rate_playback},
    {"Reg Write 1 (0x0d04)", 0x40, 0x41, 0x0d04, 0x0101, 0, request_kind::reg},
    {"Reg Write 2 (0x0e00)", 0x40, 0x41, 0x0e00, 0x0101, 0, request_kind::reg},
    {"Reg Write 3 (0x0f00)", 0x40, 0x41, 0x0f00, 0x0101, 0, request_kind::reg},
    {"Reg Write 4 (Rate-Dep)", 0x40, 0x41, 0x0000, 0x0101, 0, request_kind::reg_rate},
    {"Reg Write 5 (0x110b)", 0x40, 0x41, 0x110b, 0x0101, 0, request_kind::reg},
    {"Enable Streaming", 0x40, 0x49, 0x0030, 0x0000, 0, request_kind::enable},
};

struct rate_entry {
    int rate;
    uint16_t register_value;
};

constexpr rate_entry kRates[4] = {{44100, 0x1000}, {48000, 0x1002}, {88200, 0x1008}, {96000, 0x100a}};

int rate_of_register(uint16_t value) {
    for (const rate_entry& r : kRates)
        if (r.register_value == value) return r.rate;
    return 0;
}

// Reads three bytes, least significant first: 80 bb 00 is 0x00bb80, so 48000. The caller must have
// at least three bytes; model_control makes sure of that, as the rate requests match with a length
// of exactly 3 and a null buffer is turned away before.
int rate_of_bytes(const uint8_t* data) {
    const int rate = data[0] | data[1] << 8 | data[2] << 16;
    for (const rate_entry& r : kRates)
        if (r.rate == rate) return rate;
    return 0;
}

// The length has to match exactly, since the branches of model_control index data on the strength
// of it. For the rate register any value found in kRates matches, whatever the table's own value
// field holds.
bool request_matches(const control_request& r, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length) {
    if (r.request_type != type || r.request != request || r.index != index || r.length != length) return false;
    if (r.kind == request_kind::reg_rate) return rate_of_register(value) != 0;
    return r.value == value;
}

constexpr int64_t kFifoTraceEveryMs = 2;

// Rounds up for positive b, negative a included: 250 / 125 stays 2, 251 / 125 becomes 3, and -251
// / 125 becomes -2. A time on a slot boundary therefore keeps that slot, and a later one moves to
// the next slot.
int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Counts the call as well as testing it, so the first 20 calls for a kind return false and the
// 21st returns true. Callers test trace_enabled first, and without a trace nothing is counted.
bool rate_limited(device_model& m, const std::string& kind) {
    return ++m.traced_per_kind[kind] > static_cast<uint64_t>(kTraceLinesPerKind);
}

void count_glitch(device_model& m, int64_t now_us, uint64_t glitch_counts::*which, const char* kind) {
    if (!m.stream_active || m.stream_stopped) return;
    // A missing packet or a dry converter is heard only if a packet follows.
    const bool waits_for_next_packet = which != &glitch_counts::overflow;
    // Pending counts are settled by what comes next: play_packet moves them to the final counters
    // when another packet arrives, and stop_stream discards them when none does. Overflow is
    // caused by a packet that did arrive, so it goes to the final counters at once.
    glitch_counts& all = waits_for_next_packet ? m.pending_glitches : m.glitches;
    glitch_counts& audible = waits_for_next_packet ? m.pending_since_audio : m.glitches_since_audio;
    ++(all.*which);
    if (m.audio_started) ++(audible.*which);
    // Keeps the start of the gap: later missing packets leave it alone until a packet sets it back
    // to -1. stop_stream and model_cancel use it to tell when the sound ended.
    if (waits_for_next_packet && m.audio_started && m.gap_since_us < 0) m.gap_since_us = now_us;
    if (trace_enabled(m.trace) && !rate_limited(m, std::string("glitch:") + kind)) {
        trace_line line;
        line_begin(line, now_us, "glitch");
        line_str(line, "kind", kind);
        line_num(line, "fifo", m.fifo_count);
        line_num(line, "since_audio", m.audio_started ? 1 : 0);
        trace_write(m.trace, line);
    }
}

std::vector<fault_state> arm(const std::vector<sim_fault>& faults) {
    std::vector<fault_state> armed;
    for (const sim_fault& f : faults) armed.push_back({f, f.count});
    return armed;
}

// The first armed fault whose time has come (relative_ms since the first
// playback submission) takes one of its counts; nullptr when none applies.
const sim_fault* take_fault(std::vector<fault_state>& faults, double relative_ms) {
    for (fault_state& f : faults) {
        // With at_ms 5 and a count of 2, a call at 4.9 ms passes it by, the calls at 5.0 and 5.1
        // ms take it, and one at 5.2 ms finds it used up. When several faults are due, the first
        // in the list is used up before the next gets a turn.
        if (f.remaining > 0 && relative_ms >= f.fault.at_ms) {
            --f.remaining;
            return &f.fault;
        }
    }
    return nullptr;
}

double relative_ms(const device_model& m, int64_t us) {
    // Before the first playback submission there is no origin, and -1 stands for that. A fault
    // with at_ms of 0 or more cannot strike then, and callers test for a negative result.
    if (m.first_playback_submit_us < 0) return -1;
    return static_cast<double>(us - m.first_playback_submit_us) / 1000.0;
}

// The converter hands the rest of the FIFO to the capture when the stream stops.
void flush_fifo_to_capture(device_model& m) {
    // A frame in the FIFO is 6 bytes, two 24-bit samples. The index is taken modulo fifo_capacity,
    // so callers check that it is not zero before they call.
    while (m.fifo_count > 0) {
        capture_frame(m.capture, &m.fifo[static_cast<size_t>(m.fifo_read) * 6]);
        m.fifo_read = (m.fifo_read + 1) % m.fifo_capacity;
        --m.fifo_count;
        ++m.frames_played;
    }
}

// Ends the stream once; later calls return at once until restart_at_rate clears stream_stopped.
// The order counts: the pending counters are read into the trailing fields before they are
// cleared, so silence after the last packet is reported as the end of the stream instead of as
// glitches.
void stop_stream(device_model& m, int64_t now_us, const char* why) {
    if (m.stream_stopped) return;
    m.stream_stopped = true;
    m.trailing_silence_microframes = m.pending_glitches.missing_packet;
    if (m.gap_since_us >= 0) m.trailing_gap_us = m.gap_since_us;
    m.pending_glitches = glitch_counts{};
    m.pending_since_audio = glitch_counts{};
    if (m.fifo_capacity > 0) flush_fifo_to_capture(m);
    if (trace_enabled(m.trace)) {
        trace_line line;
        line_begin(line, now_us, "stream_stop");
        line_str(line, "why", why);
        trace_write(m.trace, line);
    }
}

// Settles a transfer's result and marks it ready; it stays in m.transfers until model_take_due
// finds due_us reached. deliver_after_pass holds it back until a later pass than the one named,
// and -1 sets no such bound. ready_order keeps transfers with equal due times in the order in
// which they became ready.
void make_ready(device_model& m, model_transfer& t, int64_t due_us, int status, int64_t deliver_after_pass) {
    t.phase = transfer_phase::ready;
    t.deliver_after_pass = deliver_after_pass;
    t.ready_order = ++m.ready_counter;
    t.completion.key = t.key;
    t.completion.endpoint = t.endpoint;
    t.completion.status = status;
    t.completion.due_us = due_us;
    if (t.completion.packets.size() != static_cast<size_t>(t.num_packets))
        t.completion.packets.assign(static_cast<size_t>(t.num_packets), model_packet_result{});
    // Packets that have already carried data keep their own status. A transfer of 8 packets
    // cancelled after 3 were played comes back with those 3 as they were and 5 marked CANCELLED.
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        for (model_packet_result& p : t.completion.packets)
            if (p.actual_length == 0 && status != LIBUSB_TRANSFER_COMPLETED) p.status = status;
    }
    int total = 0;
    for (const model_packet_result& p : t.completion.packets) total += p.actual_length;
    t.completion.actual_total = total;
}

// A full FIFO drops the new frame and keeps the old ones. The write position follows from the read
// position and the level: with capacity 192, read position 190 and 5 frames held, the next frame
// goes to slot 3.
void push_frame(device_model& m, const uint8_t* frame, bool& overflowed) {
    if (m.fifo_count >= m.fifo_capacity) {
        overflowed = true;
        return;
    }
    const int write = (m.fifo_read + m.fifo_count) % m.fifo_capacity;
    std::memcpy(&m.fifo[static_cast<size_t>(write) * 6], frame, 6);
    ++m.fifo_count;
}

void add_counts(glitch_counts& to, glitch_counts& from) {
    to.underflow += from.underflow;
    to.overflow += from.overflow;
    to.missing_packet += from.missing_packet;
    from = glitch_counts{};
}

// A packet arrived: the gaps and dry runs before it were heard.
void commit_pending_glitches(device_model& m) {
    m.gap_since_us = -1;
    add_counts(m.glitches, m.pending_glitches);
    add_counts(m.glitches_since_audio, m.pending_since_audio);
}

// One playback packet reaches the device in its microframe.
void play_packet(device_model& m, int64_t now_us, model_transfer& t, int packet) {
    int offset = 0;
    for (int i = 0; i < packet; ++i) offset += t.lengths[static_cast<size_t>(i)];
    const int length = t.lengths[static_cast<size_t>(packet)];
    model_packet_result& result = t.completion.packets[static_cast<size_t>(packet)];
    result.actual_length = length;
    ++m.packets_played;
    // Set before the checks for lost packets, so a stream whose first packet is lost has started
    // all the same and that loss is counted. A stopped stream is not revived here; restart_at_rate
    // has to clear the flag first.
    if (!m.stream_active && !m.stream_stopped) m.stream_active = true;
    // Must run before the count_glitch calls below: a loss of this packet belongs to the next gap,
    // whose fate is still open.
    commit_pending_glitches(m);
    // A transfer with a forced status puts nothing into the FIFO; each of its packets counts as a
    // missing one, and the status itself is reported with the last packet.
    if (t.forced_status != 0) {
        count_glitch(m, now_us, &glitch_counts::missing_packet, "missing_packet");
        return;
    }
    // missed_before is a microframe number. It is tested first, so a packet that came too late
    // does not use up a count of the packet error fault.
    if (now_us / 125 < t.missed_before || take_fault(m.pb_packet_error, relative_ms(m, now_us)) != nullptr) {
        result.status = LIBUSB_TRANSFER_ERROR;
        result.actual_length = 0;
        count_glitch(m, now_us, &glitch_counts::missing_packet, "missing_packet");
        return;
    }
    bool overflowed = false;
    // A frame is 12 bytes on the wire, of which push_frame keeps the first 6. The division drops a
    // trailing partial frame: 80 bytes give 6 frames.
    const int frames = std::min(length, kSimMaxPacketBytes) / 12;
    for (int f = 0; f < frames; ++f) {
        const size_t at = static_cast<size_t>(offset + f * 12);
        if (at + 12 > t.data.size()) break;
        push_frame(m, &t.data[at], overflowed);
    }
    if (overflowed) count_glitch(m, now_us, &glitch_counts::overflow, "overflow");
}

// The monotonic time at which frame i of the wanted frames of the microframe
// starting at now_us leaves the converter, beside its index in the capture.
void stamp_playout(device_model& m, int64_t now_us, int i, int wanted) {
    // Frame 3 of 6 leaves 62500 ns after the start of the microframe at speed 1, and 31250 ns
    // after it at speed 2, as simulated time is scaled to real time. The capture index is the
    // current frame count, so this has to run before capture_frame adds the frame.
    const int64_t ns = time_base_real_ns_at(m.time_base, now_us) +
                       static_cast<int64_t>(125000.0 * i / wanted / m.time_base.speed);
    std::fprintf(m.playout, "%" PRIu64 " %" PRId64 "\n", m.capture.frames, ns);
}

// The converter takes the frames its clock consumes in one microframe.
void drain_converter(device_model& m, int64_t now_us, int wanted) {
    // A stopped converter waits until the FIFO reaches fifo_start, then takes frames in that same
    // microframe. While it waits after an earlier start, silence goes into the capture so that the
    // file keeps pace with the sample clock; before the very first start nothing is written.
    if (!m.converter_running) {
        if (m.fifo_count >= m.fifo_start && m.fifo_count > 0) {
            m.converter_running = true;
            m.converter_started = true;
        } else {
            if (m.converter_started) {
                capture_silence(m.capture, wanted);
                m.silence_inserted += static_cast<uint64_t>(wanted);
                if (m.audio_started) m.silence_inserted_since_audio += static_cast<uint64_t>(wanted);
            }
            return;
        }
    }
    const int available = std::min(wanted, m.fifo_count);
    for (int i = 0; i < available; ++i) {
        const uint8_t* frame = &m.fifo[static_cast<size_t>(m.fifo_read) * 6];
        bool silent = true;
        for (int b = 0; b < 6; ++b) silent = silent && frame[b] == 0;
        if (!silent) {
            if (!m.audio_started) m.first_audio_us = now_us;
            m.audio_started = true;
            ++m.audio_frames;
            // Stamps the first audio frame and then each playout_every-th: with 100, audio frames
            // 1, 101 and 201.
            if (m.playout != nullptr && (m.audio_frames - 1) % static_cast<uint64_t>(m.config.playout_every) == 0)
                stamp_playout(m, now_us, i, wanted);
        }
        capture_frame(m.capture, frame);
        m.fifo_read = (m.fifo_read + 1) % m.fifo_capacity;
        --m.fifo_count;
        ++m.frames_played;
    }
    // If 6 frames are wanted and 4 are there, 4 play, 2 are filled with silence and one underflow
    // is counted. The converter then stops, and the early return above keeps the rest of the dry
    // spell from counting as more underflows.
    if (available < wanted) {
        capture_silence(m.capture, wanted - available);
        m.silence_inserted += static_cast<uint64_t>(wanted - available);
        if (m.audio_started) m.silence_inserted_since_audio += static_cast<uint64_t>(wanted - available);
        count_glitch(m, now_us, &glitch_counts::underflow, "underflow");
        m.converter_running = false;  // waits for the start level again
    }
}

// The feedback value of one finished millisecond, jitter carried so that the
// reported values still sum to what the clock consumed. The carried error
// walks within +/- jitter by steps of at most jitter, so that each value is
// off by no more than jitter frames from what the clock consumed in its
// millisecond (a fresh error minus the old one could be off by twice that).
void finish_millisecond(device_model& m, int64_t ms) {
    // With jitter 2 and a carry of 1, low is -1 and high is 2. If the draw gives a target of 2, a
    // millisecond of 48 frames is reported as 49 and the carry becomes 2; a later target of 0
    // takes those 2 frames back.
    int value = m.frames_this_ms;
    const int jitter = m.config.feedback_jitter;
    if (jitter > 0) {
        const int low = std::max(-jitter, m.jitter_carry - jitter);
        const int high = std::min(jitter, m.jitter_carry + jitter);
        const int target = low + static_cast<int>(next_random(m.random_state) % static_cast<uint32_t>(high - low + 1));
        value += target - m.jitter_carry;
        m.jitter_carry = target;
    }
    // A ring over the last kSimHistoryMs milliseconds, so a feedback transfer has to be completed
    // before its oldest value is overwritten. The clamp fits the value to the single byte a
    // feedback packet reports.
    m.reported_per_ms[static_cast<size_t>(ms % kSimHistoryMs)] = std::clamp(value, 0, 255);
    m.frames_this_ms = 0;
}

void complete_feedback(device_model& m, model_transfer& t) {
    const int64_t due_us = (t.first_slot + t.num_packets) * 1000;
    for (int i = 0; i < t.num_packets; ++i) {
        const int64_t ms = t.first_slot + i;
        const double rel = relative_ms(m, ms * 1000);
        model_packet_result& p = t.completion.packets[static_cast<size_t>(i)];
        p.status = LIBUSB_TRANSFER_COMPLETED;
        p.actual_length = std::min(kSimFeedbackPacketBytes, t.lengths[static_cast<size_t>(i)]);
        p.value = static_cast<uint8_t>(m.reported_per_ms[static_cast<size_t>(ms % kSimHistoryMs)]);
        const bool held_invalid = m.config.feedback_invalid_until_ms >= 0 &&
                                  (rel < 0 || rel < m.config.feedback_invalid_until_ms);
        // A packet meets at most one fault, in the order empty, error, value, and counts of the
        // later kinds are left for other packets. While feedback is held invalid no fault count is
        // used.
        if (held_invalid || take_fault(m.fb_empty, rel) != nullptr) {
            p.actual_length = 0;
        } else if (take_fault(m.fb_packet_error, rel) != nullptr) {
            p.status = LIBUSB_TRANSFER_ERROR;
            p.actual_length = 0;
        } else if (const sim_fault* f = take_fault(m.fb_value, rel)) {
            p.value = static_cast<uint8_t>(f->arg);
        }
        if (p.actual_length > 0 && p.status == LIBUSB_TRANSFER_COMPLETED) {
            ++m.feedback_packets;
            m.feedback_min_seen = std::min(m.feedback_min_seen, static_cast<int>(p.value));
            m.feedback_max_seen = std::max(m.feedback_max_seen, static_cast<int>(p.value));
        }
    }
    make_ready(m, t, due_us, t.forced_status != 0 ? t.forced_status : LIBUSB_TRANSFER_COMPLETED, -1);
}

// When a transfer the host takes back (cancel, or libusb's timeout) is given
// back: the controller needs a few milliseconds to stop the endpoint, a
// seeded random part different for each transfer, so that playback and
// feedback come back interleaved.
int64_t return_due_us(device_model& m, int64_t now_us) {
    int64_t delay_us = static_cast<int64_t>(m.config.cancel_delay_ms * 1000.0);
    const int64_t jitter_us = static_cast<int64_t>(m.config.cancel_jitter_ms * 1000.0);
    // With a delay of 2 ms and a jitter of 3 ms the transfer comes back 2000 to 5000 us after
    // now_us, both ends included because of the + 1. The draw uses cancel_random, not the state
    // behind the feedback jitter, so cancelling does not change the jitter drawn for feedback.
    if (jitter_us > 0) delay_us += static_cast<int64_t>(next_random(m.cancel_random) % static_cast<uint32_t>(jitter_us + 1));
    return now_us + delay_us;
}

// The endpoint's queue closes up behind a transfer taken off it.
void close_queue(device_model& m, uint8_t endpoint) {
    // Callers run make_ready first, so the transfer taken off no longer counts as scheduled. The
    // end becomes that of the last transfer still scheduled, or 0 when none is left, and
    // model_submit reads it to place the next one. Transfers already queued keep their slots.
    int64_t end_mf = 0, end_ms = 0;
    for (const model_transfer& o : m.transfers) {
        if (o.phase != transfer_phase::scheduled) continue;
        if (o.endpoint == kSimPlaybackEndpoint) end_mf = std::max(end_mf, o.first_slot + o.num_packets);
        else end_ms = std::max(end_ms, o.first_slot + o.num_packets);
    }
    if (endpoint == kSimPlaybackEndpoint) m.playback_end_microframe = end_mf;
    else m.feedback_end_ms = end_ms;
}

bool endpoint_silent_at(const device_model& m, uint8_t endpoint, int64_t us) {
    const double rel = relative_ms(m, us);
    if (rel < 0) return false;
    // The window is half open: at_ms 100 and duration 50 silence the endpoint from 100 ms up to
    // but not including 150 ms. A negative duration has no end.
    for (const sim_silence& s : m.config.endpoint_silent)
        if (s.endpoint == endpoint && rel >= s.at_ms && (s.duration_ms < 0 || rel < s.at_ms + s.duration_ms))
            return true;
    return false;
}

// libusb's timeout: it cancels the transfer at its deadline, and the
// transfer comes back TIMED_OUT as a cancelled one would.
void expire_timeouts(device_model& m, int64_t now_us) {
    for (model_transfer& t : m.transfers) {
        if (t.phase != transfer_phase::scheduled || t.deadline_us > now_us) continue;
        // The return is reckoned from the deadline and not from now_us, so the due time does not
        // move with how late the expiry is noticed.
        make_ready(m, t, return_due_us(m, t.deadline_us), LIBUSB_TRANSFER_TIMED_OUT, -1);
        close_queue(m, t.endpoint);
        if (trace_enabled(m.trace)) {
            trace_line line;
            line_begin(line, t.deadline_us, "timeout");
            line_num(line, "endpoint", t.endpoint);
            trace_write(m.trace, line);
        }
    }
}

// Cancelled playback transfers the host controller takes off the endpoint
// by the start of microframe mf: their packets from mf on never play.
void take_off_cancelled(device_model& m, int64_t mf) {
    for (model_transfer& t : m.transfers) {
        // A cancel time of 1300 us lets microframe 10, which starts at 1250 us, play; the transfer
        // is taken off before microframe 11, which starts at 1375 us.
        if (t.phase != transfer_phase::scheduled || t.cancel_at_us < 0 || t.cancel_at_us > mf * 125) continue;
        make_ready(m, t, t.cancel_at_us, LIBUSB_TRANSFER_CANCELLED, -1);
        close_queue(m, t.endpoint);
    }
}

model_transfer* find_transfer(device_model& m, const void* key) {
    for (model_transfer& t : m.transfers)
        if (t.key == key) return &t;
    return nullptr;
}

// One microframe of the device: the scheduled playback packet, the
// converter, and the feedback transfers whose last millisecond ends here.
void run_microframe(device_model& m, int64_t mf) {
    const int64_t now_us = mf * 125;
    bool had_packet = false;
    // Looks for the one queued transfer whose slots cover this microframe; each way out of the
    // body past the slot test breaks the loop, so no second packet plays.
    for (model_transfer& t : m.transfers) {
        if (t.endpoint != kSimPlaybackEndpoint || t.phase != transfer_phase::scheduled) continue;
        if (mf < t.first_slot || mf >= t.first_slot + t.num_packets) continue;
        const int packet = static_cast<int>(mf - t.first_slot);
        // Once stuck, a transfer stays stuck after the silence ends: it can come back through its
        // deadline, a cancel or an unplug. In an active stream the microframe counts as one
        // without a packet.
        if (t.stuck || endpoint_silent_at(m, kSimPlaybackEndpoint, now_us)) {
            t.stuck = true;  // the endpoint does not answer: nothing played, no completion
            break;
        }
        play_packet(m, now_us, t, packet);
        had_packet = true;
        // Played to its end while its cancellation was under way: usbfs
        // had taken the discard, so libusb still reports it cancelled.
        const int status = t.cancel_at_us >= 0 ? LIBUSB_TRANSFER_CANCELLED
                           : t.forced_status != 0 ? t.forced_status
                                                  : LIBUSB_TRANSFER_COMPLETED;
        // Ready at the end of its last microframe: a transfer over microframes 16 to 23 is due at
        // 3000 us.
        if (packet == t.num_packets - 1) make_ready(m, t, (mf + 1) * 125, status, -1);
        break;
    }
    if (!had_packet && m.stream_active) count_glitch(m, now_us, &glitch_counts::missing_packet, "missing_packet");
    const int frames = sample_clock_frames_in_microframe(m.clock, mf);
    if (m.fifo_capacity > 0) drain_converter(m, now_us, frames);
    // The clock's frames count even while the converter waits, so feedback reports the device's
    // clock and not the FIFO level.
    m.frames_this_ms += frames;
    // Eight microframes make a millisecond: microframe 15 ends millisecond 1. Its value has to be
    // stored before the feedback loop below, which reads it for transfers ending here.
    if ((mf + 1) % 8 == 0) {
        const int64_t ms = mf / 8;
        finish_millisecond(m, ms);
        // Every 2 ms of the stream, the FIFO level at the end of that
        // millisecond (for plots of a run; no per-microframe lines).
        if (m.stream_active && !m.stream_stopped && ms % kFifoTraceEveryMs == 0 && trace_enabled(m.trace)) {
            trace_line line;
            line_begin(line, now_us + 125, "fifo");
            line_num(line, "level", m.fifo_count);
            line_num(line, "running", m.converter_running ? 1 : 0);
            trace_write(m.trace, line);
        }
        for (model_transfer& t : m.transfers) {
            if (t.endpoint != kSimFeedbackEndpoint || t.phase != transfer_phase::scheduled) continue;
            if (t.first_slot + t.num_packets - 1 != ms) continue;
            if (t.stuck || endpoint_silent_at(m, kSimFeedbackEndpoint, ms * 1000))
                t.stuck = true;
            else
                complete_feedback(m, t);
        }
    }
}

// Scheduled transfers come back at once with NO_DEVICE, while those already ready keep the status
// they have. replug does not clear unplug_done, so the configured unplug happens once in a run.
// The capture stays open for a device that returns.
void unplug(device_model& m, int64_t now_us) {
    m.unplugged = true;
    m.unplug_done = true;
    m.hotplug_events.push_back(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    if (m.config.replug_after_ms >= 0)
        m.replug_due_us = now_us + static_cast<int64_t>(m.config.replug_after_ms * 1000.0);
    m.streaming_enabled = false;
    stop_stream(m, now_us, "unplug");
    for (model_transfer& t : m.transfers)
        if (t.phase == transfer_phase::scheduled) make_ready(m, t, now_us, LIBUSB_TRANSFER_NO_DEVICE, -1);
    if (trace_enabled(m.trace)) {
        trace_line line;
        line_begin(line, now_us, "unplug");
        trace_write(m.trace, line);
    }
}

// INT64_MAX means that no unplug is ahead, which lets callers take a minimum or compare times
// without a special case. arrival_time_us and signal_time_us do the same.
int64_t unplug_time_us(const device_model& m) {
    if (m.config.unplug_at_ms < 0 || m.first_playback_submit_us < 0 || m.unplug_done) return INT64_MAX;
    return m.first_playback_submit_us + static_cast<int64_t>(m.config.unplug_at_ms * 1000.0);
}

int64_t arrival_time_us(const device_model& m) {
    if (m.config.present_after_ms < 0 || m.arrival_announced || !m.config.present) return INT64_MAX;
    return static_cast<int64_t>(m.config.present_after_ms * 1000.0);
}

// The device comes back as a new one: the kernel binds its drivers again,
// nothing is claimed or configured, and handles of the old one stay dead.
void replug(device_model& m, int64_t now_us) {
    m.unplugged = false;
    m.replug_due_us = INT64_MAX;
    ++m.generation;
    m.open_handles = 0;
    for (int i = 0; i < 2; ++i) {
        m.kernel_bound[i] = m.config.kernel_driver[i];  // the kernel binds the driver it has
        m.claimed[i] = false;
        m.alt_setting[i] = 0;
    }
    m.configuration = 0;
    // All three rates are cleared, so the program has to send the rate requests again before the
    // enable request is accepted.
    m.rate_capture_ep = m.rate_playback_ep = m.rate_register = 0;
    m.streaming_enabled = false;
    m.hotplug_events.push_back(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    if (trace_enabled(m.trace)) {
        trace_line line;
        line_begin(line, now_us, "replug");
        trace_write(m.trace, line);
    }
}

int64_t signal_time_us(const device_model& m) {
    if (m.config.signal_at_ms < 0 || m.first_playback_submit_us < 0 || m.signal_fired) return INT64_MAX;
    return m.first_playback_submit_us + static_cast<int64_t>(m.config.signal_at_ms * 1000.0);
}

// The device configured for another rate after its stream stopped (every
// transfer collected): the clock starts again at the new rate with an empty
// FIFO and the converter stopped; the capture goes on (its header keeps the
// first rate) and the trace says where the new rate begins.
void restart_at_rate(device_model& m, int64_t now_us) {
    if (m.fifo_capacity > 0) flush_fifo_to_capture(m);
    m.rate = m.rate_playback_ep;
    m.nominal_frames = m.rate / 8000;
    sample_clock_start(m.clock, m.rate, m.config.rate_ppm, m.config.wander_ppm, m.config.wander_period_s);
    // Steps to the start of the current millisecond, 5300 us giving microframe 40, but never back
    // to microframes that have already run.
    m.next_microframe = std::max(m.next_microframe, (now_us / 1000) * 8);
    m.reported_per_ms.assign(kSimHistoryMs, 0);
    m.frames_this_ms = 0;
    m.jitter_carry = 0;
    // Without settings, 48000 Hz gives a start level of 48 frames, one millisecond, and a capacity
    // of 192. The capacity is raised to the start level if need be, since a smaller FIFO could
    // never fill far enough to start the converter.
    m.fifo_start = m.config.fifo_start_frames > 0 ? m.config.fifo_start_frames : m.rate / 1000;
    m.fifo_capacity = m.config.fifo_capacity_frames > 0 ? m.config.fifo_capacity_frames : 4 * m.rate / 1000;
    m.fifo_capacity = std::max(m.fifo_capacity, m.fifo_start);
    m.fifo.assign(static_cast<size_t>(m.fifo_capacity) * 6, 0);
    m.fifo_read = m.fifo_count = 0;
    m.converter_running = false;
    // A new stream: its glitches count from its first packet.
    m.stream_active = m.stream_stopped = false;
    m.pending_glitches = glitch_counts{};
    m.pending_since_audio = glitch_counts{};
    ++m.rate_changes;
    if (trace_enabled(m.trace)) {
        trace_line line;
        line_begin(line, now_us, "rate_change");
        line_num(line, "rate", m.rate);
        line_num(line, "capture_frame", static_cast<int64_t>(m.capture.frames));
        trace_write(m.trace, line);
    }
}

// The first enable sets up clock, FIFO and output files. A later one at another rate goes through
// restart_at_rate, which leaves the files open.
void start_streaming(device_model& m, int64_t now_us) {
    m.streaming_enabled = true;
    if (m.ever_streamed && m.rate != m.rate_playback_ep) restart_at_rate(m, now_us);
    if (m.ever_streamed) return;
    m.ever_streamed = true;
    m.rate = m.rate_playback_ep;
    m.nominal_frames = m.rate / 8000;
    sample_clock_start(m.clock, m.rate, m.config.rate_ppm, m.config.wander_ppm, m.config.wander_period_s);
    // Starts on a millisecond boundary, so the first millisecond reported has all eight of its
    // microframes.
    m.next_microframe = (now_us / 1000) * 8;
    m.reported_per_ms.assign(kSimHistoryMs, 0);
    m.fifo_start = m.config.fifo_start_frames > 0 ? m.config.fifo_start_frames : m.rate / 1000;
    m.fifo_capacity = m.config.fifo_capacity_frames > 0 ? m.config.fifo_capacity_frames : 4 * m.rate / 1000;
    m.fifo_capacity = std::max(m.fifo_capacity, m.fifo_start);
    m.fifo.assign(static_cast<size_t>(m.fifo_capacity) * 6, 0);
    if (!m.config.capture_path.empty() && !capture_open(m.capture, m.config.capture_path, m.rate))
        std::fprintf(stderr, "[sim] cannot write capture file %s\n", m.config.capture_path.c_str());
    if (!m.config.playout_path.empty() && (m.playout = std::fopen(m.config.playout_path.c_str(), "w")) == nullptr)
        std::fprintf(stderr, "[sim] cannot write play-out file %s\n", m.config.playout_path.c_str());
}

// Records errors in the packets but refuses nothing; model_submit queues the transfer either way.
// The limit is one frame above the nominal count: 48000 Hz gives 6 nominal frames, so 7 pass and 8
// are reported; 44100 Hz gives 5 by whole division, so 6 pass.
void check_playback_packets(device_model& m, int64_t now_us, const model_transfer& t, int total_length) {
    int sum = 0;
    char detail[96];
    for (int i = 0; i < t.num_packets; ++i) {
        const int length = t.lengths[static_cast<size_t>(i)];
        if (length % 12 != 0) {
            std::snprintf(detail, sizeof detail, "packet %d: %d bytes", i, length);
            model_protocol_error(m, now_us, "packet_not_whole_frames", detail);
        }
        if (length / 12 > m.nominal_frames + 1) {
            std::snprintf(detail, sizeof detail, "packet %d: %d frames at %d Hz", i, length / 12, m.rate);
            model_protocol_error(m, now_us, "packet_too_many_frames", detail);
        }
        for (int f = 0; f < length / 12; ++f) {
            const size_t at = static_cast<size_t>(sum + f * 12);
            if (at + 12 > t.data.size()) break;
            bool padded = true;
            // Bytes 6 to 11 of each frame are not passed to the converter and must be zero. One
            // report per packet is enough, so the loop ends at the first.
            for (int b = 6; b < 12; ++b) padded = padded && t.data[at + static_cast<size_t>(b)] == 0;
            if (!padded) {
                std::snprintf(detail, sizeof detail, "packet %d frame %d", i, f);
                model_protocol_error(m, now_us, "frame_padding_not_zero", detail);
                break;
            }
        }
        sum += length;
    }
    (void)total_length;
}

// What libusb and usbfs refuse before anything is scheduled: a packet longer
// than the endpoint's room (the host controller's EMSGSIZE) or packets that
// run past the transfer's buffer; 0 when the packets are acceptable.
int refuse_packets(device_model& m, int64_t now_us, uint8_t endpoint, int num_packets, const int* lengths,
                   int total_length) {
    const int room = endpoint == kSimPlaybackEndpoint ? kSimMaxPacketBytes : kSimFeedbackPacketBytes;
    char detail[96];
    // Summed in 64 bits, so large lengths cannot wrap around and appear to fit total_length.
    int64_t sum = 0;
    for (int i = 0; i < num_packets; ++i) {
        if (lengths[i] < 0) return LIBUSB_ERROR_INVALID_PARAM;
        sum += lengths[i];
    }
    if (sum > total_length) {
        std::snprintf(detail, sizeof detail, "packets %lld bytes, transfer length %d", static_cast<long long>(sum),
                      total_length);
        model_protocol_error(m, now_us, "packets_exceed_transfer_length", detail);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    for (int i = 0; i < num_packets; ++i) {
        if (lengths[i] <= room) continue;
        std::snprintf(detail, sizeof detail, "endpoint 0x%02x packet %d: %d bytes, room %d", endpoint, i, lengths[i],
                      room);
        model_protocol_error(m, now_us, "packet_too_long", detail);
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    return 0;
}

// submit_error=: the n-th counted submission (either endpoint, or this one).
int configured_submit_error(device_model& m, uint8_t endpoint) {
    const int index = endpoint == kSimPlaybackEndpoint ? 1 : 2;
    // Called for submissions that got past the earlier refusals, so those are not counted. An
    // entry with endpoint 0 is compared with the count over both endpoints: an n of 3 hits the
    // third submission of either kind. As the counts only grow, an entry strikes at most once.
    ++m.submit_counts[0];
    ++m.submit_counts[index];
    for (const sim_submit_error& e : m.config.submit_error) {
        const int count = e.endpoint == 0 ? m.submit_counts[0] : e.endpoint == endpoint ? m.submit_counts[index] : -1;
        if (count == e.n) return e.error;
    }
    return 0;
}

void trace_control(device_model& m, int64_t now_us, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   const uint8_t* data, uint16_t length, int result) {
    if (!trace_enabled(m.trace)) return;
    trace_line line;
    line_begin(line, now_us, "call");
    line_str(line, "fn", "libusb_control_transfer");
    line_num(line, "bmRequestType", type);
    line_num(line, "bRequest", request);
    line_num(line, "wValue", value);
    line_num(line, "wIndex", index);
    line_num(line, "wLength", length);
    if (data != nullptr && length > 0) {
        std::string hex;
        char byte[4];
        for (int i = 0; i < length && i < 16; ++i) {
            std::snprintf(byte, sizeof byte, "%02x", data[i]);
            hex += byte;
        }
        line_str(line, "data", hex);
    }
    line_num(line, "result", result);
    trace_write(m.trace, line);
}

}  // namespace

// Resets everything, so a device_model can be used for one run after another; model_end has to
// close the files of the previous run first, as the reset forgets their pointers.
void model_begin(device_model& m, const sim_config& config) {
    m = device_model{};
    m.config = config;
    for (int i = 0; i < 2; ++i) m.kernel_bound[i] = config.kernel_driver[i] && !config.driver_left_detached[i];
    // A seed of 0 is replaced by 1, so both give the same run. The second generator starts from a
    // different state, which keeps the cancel delays from following the feedback jitter.
    m.random_state = config.seed != 0 ? config.seed : 1;
    m.cancel_random = (config.seed != 0 ? config.seed : 1) ^ 0x9e3779b9u;
    m.fb_value = arm(config.feedback_value);
    m.fb_empty = arm(config.feedback_empty);
    m.fb_packet_error = arm(config.feedback_packet_error);
    m.fb_status = arm(config.feedback_transfer_status);
    m.pb_packet_error = arm(config.playback_packet_error);
    m.pb_status = arm(config.playback_transfer_status);
    m.refuse = arm(config.refuse_submit);
    m.late_pass = arm(config.late_pass);
    time_base_start(m.time_base, config.speed);
    if (!config.trace_path.empty() && !trace_open(m.trace, config.trace_path))
        std::fprintf(stderr, "[sim] cannot write trace file %s\n", config.trace_path.c_str());
}

void model_protocol_error(device_model& m, int64_t now_us, const char* kind, const std::string& detail) {
    ++m.protocol_errors[kind];
    ++m.protocol_error_total;
    if (trace_enabled(m.trace) && !rate_limited(m, std::string("protocol:") + kind)) {
        trace_line line;
        line_begin(line, now_us, "protocol_error");
        line_str(line, "kind", kind);
        line_str(line, "detail", detail);
        trace_write(m.trace, line);
    }
}

namespace {

// One formatted line of the summary; the compiler checks every format
// against its values.
__attribute__((format(printf, 2, 3))) void add_line(std::vector<std::string>& lines, const char* format, ...) {
    char text[512];
    std::va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    lines.emplace_back(text);
}

}  // namespace

namespace {

// How soon after the end of the queue a cancel makes that end the program's stop.
constexpr int64_t kPlayedOutCancelUs = 100000;

// The first playback transfer the program was given back and never sent
// again, as things stand at now_us (-1: none).
int64_t earliest_let_go(const device_model& m, int64_t now_us) {
    int64_t earliest = -1;
    for (const auto& [key, us] : m.playback_let_go)
        if (us <= now_us && (earliest < 0 || us < earliest)) earliest = us;
    return earliest;
}

}  // namespace

// The best evidence wins: a recorded stop request, then the first transfer not sent again, then
// the first cancel. The result is negative when there is none of them.
int64_t model_stop_request_us(const device_model& m) {
    if (m.stop_request_us >= 0) return m.stop_request_us;
    return m.let_go_us >= 0 ? m.let_go_us : m.first_cancel_us;
}

// Returns the first reason that applies, and an empty string for a clean run, which
// model_summary_lines and model_end test for. The order matters: the checks on stop times assume
// that audio has started.
std::string model_not_clean_because(const device_model& m) {
    const glitch_counts& a = m.glitches_since_audio;
    char text[128];
    if (m.protocol_error_total > 0) return "protocol errors";
    if (!m.audio_started) return "no audio played";
    const int64_t stop_us = model_stop_request_us(m);
    if (stop_us >= 0 && stop_us < m.first_audio_us) return "the stop came before any audio";
    if (a.underflow + a.overflow + a.missing_packet > 0) return "glitches after the first audio";
    // The stream may end in silence if the program asked for the stop first. A gap from 1200000 us
    // with a stop at 1450000 us gives 250.0 ms in the message below.
    if (m.trailing_gap_us >= 0 && (stop_us < 0 || m.trailing_gap_us < stop_us)) {
        if (stop_us < 0) return "the stream stopped with no stop request";
        std::snprintf(text, sizeof text, "the stream stopped %.1f ms before the stop request",
                      static_cast<double>(stop_us - m.trailing_gap_us) / 1000.0);
        return text;
    }
    return "";
}

std::vector<std::string> model_summary_lines(const device_model& m) {
    std::vector<std::string> lines;
    if (m.rate > 0)
        add_line(lines, "device: rate %d Hz, clock %+.1f ppm, FIFO start %d / capacity %d frames", m.rate, m.config.rate_ppm,
            m.fifo_start, m.fifo_capacity);
    else
        add_line(lines, "device: never streamed");
    add_line(lines, "frames played: %" PRIu64 " (audio %" PRIu64 ", silence inserted %" PRIu64 "), packets %" PRIu64,
        m.frames_played, m.audio_frames, m.silence_inserted, m.packets_played);
    const glitch_counts& g = m.glitches;
    const glitch_counts& a = m.glitches_since_audio;
    add_line(lines, "glitches: %" PRIu64 " (underflow %" PRIu64 ", overflow %" PRIu64 ", missing packet %" PRIu64
        "); since first audio: %" PRIu64 " (underflow %" PRIu64 ", overflow %" PRIu64 ", missing packet %" PRIu64 ")",
        g.underflow + g.overflow + g.missing_packet, g.underflow, g.overflow, g.missing_packet,
        a.underflow + a.overflow + a.missing_packet, a.underflow, a.overflow, a.missing_packet);
    if (m.trailing_silence_microframes > 0)
        add_line(lines, "end of stream: %" PRIu64 " microframes without a packet after the last one (not glitches)",
            m.trailing_silence_microframes);
    if (m.config.handler_cpu) {
        const handler_cost& h = m.handlers;
        // Packets come at 8000 a second, so 16000 packets are 2 s of stream, and 9 ms of own
        // handler time would be shown as 4.5 ms per second.
        const double stream_s = static_cast<double>(m.packets_played) / 8000.0;
        const double own_ms = static_cast<double>(h.cpu_ns[0] + h.cpu_ns[1] - h.sim_ns) / 1e6;
        add_line(lines,
            "handlers: %" PRIu64 " playback and %" PRIu64 " feedback completions, %.3f ms of thread CPU in them "
            "(%.3f ms playback, %.3f ms feedback), %.3f ms of it the simulation's calls; own %.3f ms per second of stream",
            h.calls[0], h.calls[1], static_cast<double>(h.cpu_ns[0] + h.cpu_ns[1]) / 1e6,
            static_cast<double>(h.cpu_ns[0]) / 1e6, static_cast<double>(h.cpu_ns[1]) / 1e6,
            static_cast<double>(h.sim_ns) / 1e6, stream_s > 0 ? own_ms / stream_s : 0.0);
    }
    std::string kinds;
    for (const auto& [kind, count] : m.protocol_errors) kinds += " " + kind + "=" + std::to_string(count);
    add_line(lines, "protocol errors: %" PRIu64 "%s", m.protocol_error_total, kinds.c_str());
    if (m.feedback_max_seen >= 0)
        add_line(lines, "feedback: %" PRIu64 " packets, values %d..%d", m.feedback_packets, m.feedback_min_seen,
            m.feedback_max_seen);
    else
        add_line(lines, "feedback: %" PRIu64 " packets", m.feedback_packets);
    add_line(lines, "kernel drivers: detached %d/%d, re-attached %d/%d, bound %d/%d", m.detach_count[0],
        m.detach_count[1], m.reattach_count[0], m.reattach_count[1], m.kernel_bound[0] ? 1 : 0,
        m.kernel_bound[1] ? 1 : 0);
    if (m.capture.file != nullptr || !m.config.capture_path.empty())
        add_line(lines, "capture: %s (%" PRIu64 " frames)", m.config.capture_path.c_str(), m.capture.frames);
    const int64_t stop_us = model_stop_request_us(m);
    if (stop_us >= 0)
        add_line(lines, "stop request: at %.1f ms (%s)", relative_ms(m, stop_us),
                 m.stop_request_us >= 0          ? "stop signal"
                 : stop_us == m.first_cancel_us ? "first cancel"
                                                : "first transfer not sent again");
    const std::string why = model_not_clean_because(m);
    add_line(lines, "result: %s%s", why.empty() ? "clean" : "NOT clean: ", why.c_str());
    return lines;
}

// The order matters: model_advance lets the device finish what was due, stop_stream settles the
// pending glitches and empties the FIFO, and the summary is taken after that. capture_close
// follows, since the header needs the final frame count, and the trace is closed last because the
// steps before it write to it.
void model_end(device_model& m, int64_t now_us) {
    model_advance(m, now_us);
    for (const model_transfer& t : m.transfers) {
        (void)t;
        model_protocol_error(m, now_us, "exit_in_flight", "transfer still in flight at libusb_exit");
    }
    stop_stream(m, now_us, "exit");
    if (m.config.summary)
        for (const std::string& line : model_summary_lines(m)) std::fprintf(stderr, "[sim] %s\n", line.c_str());
    if (trace_enabled(m.trace)) {
        const glitch_counts& g = m.glitches;
        const glitch_counts& a = m.glitches_since_audio;
        trace_line line;
        line_begin(line, now_us, "summary");
        line_num(line, "rate", m.rate);
        line_num(line, "frames_played", static_cast<int64_t>(m.frames_played));
        line_num(line, "audio_frames", static_cast<int64_t>(m.audio_frames));
        line_num(line, "silence_inserted", static_cast<int64_t>(m.silence_inserted));
        line_num(line, "silence_inserted_since_audio", static_cast<int64_t>(m.silence_inserted_since_audio));
        line_num(line, "underflow", static_cast<int64_t>(g.underflow));
        line_num(line, "overflow", static_cast<int64_t>(g.overflow));
        line_num(line, "missing_packet", static_cast<int64_t>(g.missing_packet));
        line_num(line, "glitches", static_cast<int64_t>(g.underflow + g.overflow + g.missing_packet));
        line_num(line, "glitches_since_audio", static_cast<int64_t>(a.underflow + a.overflow + a.missing_packet));
        line_num(line, "underflow_since_audio", static_cast<int64_t>(a.underflow));
        line_num(line, "overflow_since_audio", static_cast<int64_t>(a.overflow));
        line_num(line, "missing_packet_since_audio", static_cast<int64_t>(a.missing_packet));
        line_num(line, "protocol_errors", static_cast<int64_t>(m.protocol_error_total));
        line_num(line, "feedback_packets", static_cast<int64_t>(m.feedback_packets));
        line_num(line, "feedback_min", m.feedback_max_seen >= 0 ? m.feedback_min_seen : -1);
        line_num(line, "feedback_max", m.feedback_max_seen);
        line_num(line, "reattached0", m.reattach_count[0]);
        line_num(line, "reattached1", m.reattach_count[1]);
        line_num(line, "bound0", m.kernel_bound[0] ? 1 : 0);
        line_num(line, "bound1", m.kernel_bound[1] ? 1 : 0);
        line_num(line, "stop_request", model_stop_request_us(m));
        line_num(line, "clean", model_not_clean_because(m).empty() ? 1 : 0);
        trace_write(m.trace, line);
    }
    capture_close(m.capture);
    if (m.playout != nullptr) std::fclose(m.playout);
    m.playout = nullptr;
    trace_close(m.trace);
}

bool model_device_present(const device_model& m, int64_t now_us) {
    if (!m.config.present || m.unplugged) return false;
    return m.config.present_after_ms < 0 || now_us >= static_cast<int64_t>(m.config.present_after_ms * 1000.0);
}

// Returns 0 when there is no device to open. Handle numbers rise by one with each open and are not
// reused, which setup_faults_apply relies on to tell which open this is.
int model_open(device_model& m, int64_t now_us) {
    if (!model_device_present(m, now_us)) return 0;
    ++m.open_handles;
    return m.next_handle_id++;
}

// Transfers of this handle are dropped without a completion. Their keys move to orphans so that
// model_forget can still report a later free. The claims, alternate settings and the stream last
// until the final handle is closed.
void model_close(device_model& m, int64_t now_us, int handle_id) {
    for (size_t i = 0; i < m.transfers.size();) {
        if (m.transfers[i].handle_id != handle_id) {
            ++i;
            continue;
        }
        model_protocol_error(m, now_us, "close_in_flight", "device closed with a transfer in flight");
        m.orphans.push_back(m.transfers[i].key);
        m.transfers.erase(m.transfers.begin() + static_cast<long>(i));
    }
    if (m.open_handles > 0) --m.open_handles;
    if (m.open_handles == 0) {
        m.claimed[0] = m.claimed[1] = false;
        m.alt_setting[0] = m.alt_setting[1] = 0;
        if (m.streaming_enabled) stop_stream(m, now_us, "close");
        m.streaming_enabled = false;
    }
}

int model_kernel_driver_active(device_model& m, int interface_number) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    if (m.config.driver_query_error[interface_number] != 0) return m.config.driver_query_error[interface_number];
    return m.kernel_bound[interface_number] ? 1 : 0;
}

int model_detach_kernel_driver(device_model& m, int interface_number) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    if (!m.kernel_bound[interface_number]) return LIBUSB_ERROR_NOT_FOUND;
    if (m.config.detach_error[interface_number] != 0) return m.config.detach_error[interface_number];
    m.kernel_bound[interface_number] = false;
    ++m.detach_count[interface_number];
    return 0;
}

int model_attach_kernel_driver(device_model& m, int interface_number) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    // usbfs: an interface that a driver (ours included, by the claim) holds
    // is BUSY; one for which the kernel has no driver binds none, and libusb
    // reports that as NOT_FOUND.
    if (m.kernel_bound[interface_number] || m.claimed[interface_number]) return LIBUSB_ERROR_BUSY;
    if (!m.config.kernel_driver[interface_number]) return LIBUSB_ERROR_NOT_FOUND;
    m.kernel_bound[interface_number] = true;
    ++m.reattach_count[interface_number];
    return 0;
}

int model_set_configuration(device_model& m, int configuration) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    // Any configured result other than 0x7fffffff replaces the checks below. The configuration is
    // taken over on 0 and also on LIBUSB_ERROR_BUSY; other results leave it as it was.
    if (m.config.set_configuration_result != 0x7fffffff) {
        if (m.config.set_configuration_result == 0 || m.config.set_configuration_result == LIBUSB_ERROR_BUSY)
            m.configuration = configuration;
        return m.config.set_configuration_result;
    }
    if (configuration != 1 && configuration != -1 && configuration != 0) return LIBUSB_ERROR_NOT_FOUND;
    // The kernel refuses to change a configuration that a driver or a claim holds.
    if (m.kernel_bound[0] || m.kernel_bound[1] || m.claimed[0] || m.claimed[1]) return LIBUSB_ERROR_BUSY;
    m.configuration = configuration < 0 ? 0 : configuration;
    return 0;
}

// The set-up faults apply to the current open (the last handle made).
static bool setup_faults_apply(const device_model& m) {
    // 0 keeps the faults on for every open. Otherwise they end once the last handle's number
    // passes the setting: with 2, they apply up to handle 2 and not to handle 3.
    return m.config.setup_faults_opens == 0 || m.next_handle_id - 1 <= m.config.setup_faults_opens;
}

int model_claim_interface(device_model& m, int interface_number) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
    if (m.config.claim_error[interface_number] != 0 && setup_faults_apply(m))
        return m.config.claim_error[interface_number];
    if (m.kernel_bound[interface_number]) return LIBUSB_ERROR_BUSY;
    m.claimed[interface_number] = true;
    return 0;
}

int model_release_interface(device_model& m, int64_t now_us, int interface_number) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1 || !m.claimed[interface_number]) return LIBUSB_ERROR_NOT_FOUND;
    if (!m.transfers.empty()) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "interface %d released with %zu transfers in flight", interface_number,
                      m.transfers.size());
        model_protocol_error(m, now_us, "release_in_flight", detail);
    }
    // The device first plays what was due up to now_us, before the stop flushes the FIFO.
    // Releasing either interface ends the stream, and later submissions are refused until the
    // enable request is sent again.
    model_advance(m, now_us);
    m.claimed[interface_number] = false;
    m.alt_setting[interface_number] = 0;
    stop_stream(m, now_us, "release");
    m.streaming_enabled = false;
    return 0;
}

int model_set_alt_setting(device_model& m, int interface_number, int alt_setting) {
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number > 1 || !m.claimed[interface_number]) return LIBUSB_ERROR_NOT_FOUND;
    if (m.config.alt_error[interface_number] != 0 && setup_faults_apply(m))
        return m.config.alt_error[interface_number];
    if (alt_setting < 0 || alt_setting > 1) return LIBUSB_ERROR_NOT_FOUND;
    m.alt_setting[interface_number] = alt_setting;
    return 0;
}

int model_control(device_model& m, int64_t now_us, uint8_t request_type, uint8_t request, uint16_t value,
                  uint16_t index, uint8_t* data, uint16_t length) {
    int result = 0;
    char detail[160];
    std::snprintf(detail, sizeof detail, "bmRequestType 0x%02x bRequest 0x%02x wValue 0x%04x wIndex 0x%04x wLength %u",
                  request_type, request, value, index, length);
    int number = 0;
    for (int i = 0; i < 10 && number == 0; ++i)
        if (request_matches(kRequests[i], request_type, request, value, index, length)) number = i + 1;
    if (m.unplugged) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else if (length > 0 && data == nullptr) {
        result = LIBUSB_ERROR_INVALID_PARAM;
    } else if (number == 0) {
        // A known request type and code with a wrong value, index or length is recorded as
        // bad_request_field, and a pair not in the table as unknown_request. Both stall with
        // LIBUSB_ERROR_PIPE.
        bool near = false;
        for (const control_request& r : kRequests) near = near || (r.request_type == request_type && r.request == request);
        model_protocol_error(m, now_us, near ? "bad_request_field" : "unknown_request", detail);
        result = LIBUSB_ERROR_PIPE;
    } else {
        const control_request& r = kRequests[number - 1];
        const bool rate_request = r.kind == request_kind::rate_capture || r.kind == request_kind::rate_playback;
        // data can be read here: the match guarantees a length of 3, and the null case was handled
        // above.
        if (rate_request && rate_of_bytes(data) == 0) {
            std::snprintf(detail, sizeof detail, "%s: data %02x %02x %02x is no supported rate", r.label, data[0],
                          data[1], data[2]);
            model_protocol_error(m, now_us, "bad_request_data", detail);
            result = LIBUSB_ERROR_PIPE;
        } else if (m.config.fail_request == number && setup_faults_apply(m)) {
            result = m.config.fail_request_error;
        } else {
            ++m.requests_seen[number - 1];
            // As in libusb, success is the number of bytes transferred: 3 for a rate request, 0
            // for a register write.
            result = r.length;
            switch (r.kind) {
            case request_kind::status_read:
                if (m.config.status_empty) {
                    result = 0;
                } else {
                    data[0] = 0x01;
                }
                break;
            case request_kind::rate_capture:
                m.rate_capture_ep = rate_of_bytes(data);
                break;
            case request_kind::rate_playback:
                m.rate_playback_ep = rate_of_bytes(data);
                break;
            case request_kind::reg_rate:
                m.rate_register = rate_of_register(value);
                break;
            case request_kind::enable: {
                // All three places where a rate is set must agree, and both interfaces must be
                // claimed in alternate setting 1. A register left at 44100 while the endpoints are
                // at 48000 makes the request stall, and streaming_enabled stays as it was.
                const bool interfaces_ready =
                    m.claimed[0] && m.claimed[1] && m.alt_setting[0] == 1 && m.alt_setting[1] == 1;
                // Another rate than the stream's only once nothing is in
                // flight on the device's endpoints.
                const bool rate_consistent = m.rate_playback_ep != 0 && m.rate_capture_ep == m.rate_playback_ep &&
                                             m.rate_register == m.rate_playback_ep &&
                                             (!m.ever_streamed || m.rate == m.rate_playback_ep ||
                                              m.transfers.empty());
                if (!interfaces_ready || !rate_consistent) {
                    std::snprintf(detail, sizeof detail,
                                  "interfaces %s, rates capture %d playback %d register %d",
                                  interfaces_ready ? "ready" : "not claimed in alt 1", m.rate_capture_ep,
                                  m.rate_playback_ep, m.rate_register);
                    model_protocol_error(m, now_us, "enable_streaming_not_ready", detail);
                    result = LIBUSB_ERROR_PIPE;
                } else {
                    start_streaming(m, now_us);
                }
                break;
            }
            case request_kind::mode:
            case request_kind::reg:
                break;
            }
        }
    }
    trace_control(m, now_us, request_type, request, value, index, data, length, result);
    return result;
}

int model_submit(device_model& m, int64_t now_us, void* key, int handle_id, uint8_t endpoint, int num_packets,
                 const int* lengths, int total_length, const uint8_t* buffer, unsigned timeout_ms) {
    // Brings the device up to now_us, so that the queue ends and the transfer states used below
    // are current.
    model_advance(m, now_us);
    ++m.submissions;
    // In the order libusb checks: its own transfer state, the packets
    // against the buffer, then the kernel (device gone, endpoint, room).
    if (model_in_flight(m, key)) {
        model_protocol_error(m, now_us, "resubmit_in_flight", "transfer submitted again while in flight");
        return LIBUSB_ERROR_BUSY;
    }
    if (num_packets <= 0 || total_length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (endpoint != kSimPlaybackEndpoint && endpoint != kSimFeedbackEndpoint) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "isochronous transfer on endpoint 0x%02x", endpoint);
        model_protocol_error(m, now_us, "unknown_endpoint", detail);
        return LIBUSB_ERROR_IO;
    }
    if (const int refused = refuse_packets(m, now_us, endpoint, num_packets, lengths, total_length)) return refused;
    if (!m.streaming_enabled) {
        model_protocol_error(m, now_us, m.ever_streamed ? "iso_after_stop" : "iso_before_streaming",
                             endpoint == kSimPlaybackEndpoint ? "playback transfer" : "feedback transfer");
        return LIBUSB_ERROR_IO;
    }
    // Origin of the times relative_ms gives. It is set before the refusals below, so a first
    // playback submission that is refused there still starts that clock.
    if (endpoint == kSimPlaybackEndpoint && m.first_playback_submit_us < 0) m.first_playback_submit_us = now_us;
    // These refusals come first, and a submission refused here does not count toward the n of a
    // submit_error entry.
    if (m.probe_refuse_count > 0) {
        --m.probe_refuse_count;
        return m.probe_refuse_error;
    }
    if (const int error = configured_submit_error(m, endpoint)) return error;
    if (const sim_fault* f = take_fault(m.refuse, relative_ms(m, now_us))) return f->arg;

    model_transfer t;
    t.key = key;
    t.handle_id = handle_id;
    t.endpoint = endpoint;
    t.num_packets = num_packets;
    t.lengths.assign(lengths, lengths + num_packets);
    if (timeout_ms > 0) t.deadline_us = now_us + static_cast<int64_t>(timeout_ms) * 1000;
    t.completion.packets.assign(static_cast<size_t>(num_packets), model_packet_result{});
    if (endpoint == kSimPlaybackEndpoint) {
        int sum = 0;
        for (int l : t.lengths) sum += std::max(l, 0);
        const int readable = std::min(sum, total_length);
        // The payload is copied at submission, so what the program writes to its buffer afterwards
        // is not played. refuse_packets has made sure that sum fits within total_length.
        t.data.assign(static_cast<size_t>(sum), 0);
        if (buffer != nullptr && readable > 0) std::memcpy(t.data.data(), buffer, static_cast<size_t>(readable));
        check_playback_packets(m, now_us, t, total_length);
        // The host controller takes a packet only if it is queued at least
        // its scheduling threshold before the packet's microframe. Behind
        // a queue still running, the transfer goes on where the queue ends
        // and the packets it is too late for are missed; into an empty
        // queue it starts at the first frame (whole millisecond) the
        // threshold allows.
        const int64_t earliest = ceil_div(now_us + m.config.iso_threshold_us, 125);
        // At 1000 us with a threshold of 250 us, earliest is microframe 10. If the queue ends at
        // microframe 9, the transfer starts there and its first packet is missed. With an empty
        // queue it starts at microframe 16, the next whole millisecond.
        if (m.playback_end_microframe > ceil_div(now_us, 125)) {
            t.first_slot = m.playback_end_microframe;
            t.missed_before = earliest;
        } else {
            t.first_slot = m.config.iso_threshold_us > 0 ? ceil_div(earliest, 8) * 8 : earliest;
        }
        m.playback_end_microframe = t.first_slot + num_packets;
        const int64_t due_us = m.playback_end_microframe * 125;
        if (const sim_fault* f = take_fault(m.pb_status, relative_ms(m, due_us))) t.forced_status = f->arg;
    } else {
        t.first_slot = std::max(ceil_div(now_us, 1000), m.feedback_end_ms);
        m.feedback_end_ms = t.first_slot + num_packets;
        if (const sim_fault* f = take_fault(m.fb_status, relative_ms(m, m.feedback_end_ms * 1000)))
            t.forced_status = f->arg;
    }
    // Sent again and accepted, so the transfer is no longer one the program let go. A refused
    // submission returns earlier and leaves the mark in place.
    if (endpoint == kSimPlaybackEndpoint) m.playback_let_go.erase(key);
    m.transfers.push_back(std::move(t));
    return 0;
}

int model_cancel(device_model& m, int64_t now_us, void* key) {
    model_advance(m, now_us);
    // The program's first cancel, of a transfer in flight or not, ends its stream.
    if (m.first_cancel_us < 0) {
        m.first_cancel_us = now_us;
        // A program that ends the stream itself stops resubmitting, lets
        // its queue play out and then cancels: it stopped when it first
        // kept a transfer back, if the cancel follows the end of the queue
        // promptly (else the stream had stopped long before).
        if (m.gap_since_us < 0 || now_us - m.gap_since_us <= kPlayedOutCancelUs)
            m.let_go_us = earliest_let_go(m, now_us);
    }
    model_transfer* t = find_transfer(m, key);
    if (t == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    // Already on its way back: cancelled or timed out, or done by the device
    // and not yet reaped (usbfs no longer holds the URB; it comes back with
    // the status it has, COMPLETED included): not found.
    if (t->phase == transfer_phase::ready || t->cancel_at_us >= 0) return LIBUSB_ERROR_NOT_FOUND;
    if (m.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    const int64_t due_us = return_due_us(m, now_us);
    // The host controller goes on with a playback transfer until it has
    // stopped the endpoint for it, then drops what it has not played and
    // goes on with the transfers queued behind it (an xHCI controller
    // does; the gap it leaves is heard).
    if (t->endpoint == kSimPlaybackEndpoint && due_us > now_us) {
        // The transfer is just marked: it stays scheduled and goes on playing until
        // take_off_cancelled removes it at due_us or its last packet plays, and it comes back
        // CANCELLED in both cases.
        t->cancel_at_us = due_us;
        return 0;
    }
    // With no delay the transfer still comes back only in a later pass.
    make_ready(m, *t, due_us, LIBUSB_TRANSFER_CANCELLED, due_us <= now_us ? m.pass_seq : -1);
    t->completion.status = LIBUSB_TRANSFER_CANCELLED;
    close_queue(m, t->endpoint);
    return 0;
}

// A ready transfer counts as in flight until model_take_due has removed it, so sending it again
// before that is refused as BUSY.
bool model_in_flight(const device_model& m, const void* key) {
    for (const model_transfer& t : m.transfers)
        if (t.key == key) return true;
    return false;
}

// Returns true when the transfer was still in the model's hands, queued or orphaned by
// model_close, and records that as an error. False is the ordinary case of a transfer that has
// been given back.
bool model_forget(device_model& m, int64_t now_us, void* key) {
    for (size_t i = 0; i < m.transfers.size(); ++i) {
        if (m.transfers[i].key != key) continue;
        model_protocol_error(m, now_us, "free_in_flight", "transfer freed while in flight");
        m.transfers.erase(m.transfers.begin() + static_cast<long>(i));
        return true;
    }
    for (size_t i = 0; i < m.orphans.size(); ++i) {
        if (m.orphans[i] != key) continue;
        model_protocol_error(m, now_us, "free_in_flight", "transfer freed while in flight (device closed under it)");
        m.orphans.erase(m.orphans.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

int model_in_flight_count(const device_model& m) { return static_cast<int>(m.transfers.size()); }

void model_advance(device_model& m, int64_t now_us) {
    m.clock_us = std::max(m.clock_us, now_us);
    if (m.ever_streamed) {
        // The device runs no further than a pending unplug: that happens in
        // model_timed_events, once what completed before it was delivered.
        const int64_t until_us = std::min(now_us, unplug_time_us(m));
        // At 1300 us end_mf is 10, so microframes up to 9 run and number 10, still under way,
        // waits.
        const int64_t end_mf = until_us / 125;  // microframes wholly in the past
        while (m.next_microframe < end_mf) {
            // Timeouts and cancellations due by the start of the microframe are settled first, so
            // that a transfer taken off does not play a packet in it.
            expire_timeouts(m, m.next_microframe * 125);
            take_off_cancelled(m, m.next_microframe);
            run_microframe(m, m.next_microframe);
            ++m.next_microframe;
        }
        expire_timeouts(m, until_us);
        take_off_cancelled(m, m.next_microframe);
    }
}

// Reports the signal once: the first call at or after its time returns its number, and the others
// return 0.
int model_due_signal(device_model& m, int64_t now_us) {
    if (now_us >= signal_time_us(m)) {
        m.signal_fired = true;
        if (trace_enabled(m.trace)) {
            trace_line line;
            line_begin(line, now_us, "signal");
            line_num(line, "signal", m.config.signal_number);
            trace_write(m.trace, line);
        }
        return m.config.signal_number;
    }
    return 0;
}

void model_timed_events(device_model& m, int64_t now_us) {
    if (now_us >= arrival_time_us(m)) {
        m.arrival_announced = true;
        m.hotplug_events.push_back(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    }
    // replug resets replug_due_us, but its argument is a copy taken before that. The time used is
    // the planned one and not the later now_us.
    if (m.unplugged && now_us >= m.replug_due_us) replug(m, m.replug_due_us);
    const int64_t unplug_us = unplug_time_us(m);
    if (now_us < unplug_us) return;
    for (const model_transfer& t : m.transfers)
        if (t.phase == transfer_phase::ready && m.pass_seq > t.deliver_after_pass && t.completion.due_us <= now_us)
            return;  // deliver those first
    model_advance(m, unplug_us);
    unplug(m, unplug_us);
    model_advance(m, now_us);
}

// With no cancel delay, a transfer cancelled in pass 7 is held until this starts pass 8. It has to
// be called before model_take_due in each pass.
void model_begin_pass(device_model& m) { ++m.pass_seq; }

void model_take_due(device_model& m, std::vector<model_completion>& out) {
    std::vector<size_t> due;
    for (size_t i = 0; i < m.transfers.size(); ++i) {
        const model_transfer& t = m.transfers[i];
        if (t.phase == transfer_phase::ready && m.pass_seq > t.deliver_after_pass && t.completion.due_us <= m.clock_us)
            due.push_back(i);
    }
    std::sort(due.begin(), due.end(), [&](size_t a, size_t b) {
        const model_transfer& ta = m.transfers[a];
        const model_transfer& tb = m.transfers[b];
        if (ta.completion.due_us != tb.completion.due_us) return ta.completion.due_us < tb.completion.due_us;
        return ta.ready_order < tb.ready_order;
    });
    for (size_t i : due) {
        // Noted for each playback transfer given back; model_submit removes the entry if it is
        // sent again. What remains tells model_cancel when the program began to stop.
        if (m.transfers[i].endpoint == kSimPlaybackEndpoint) m.playback_let_go[m.transfers[i].key] = m.clock_us;
        out.push_back(std::move(m.transfers[i].completion));
    }
    // Erasing from the highest index down keeps the lower ones right: for 1 and 4, erasing 1 first
    // would move the transfer at 4 to 3.
    std::sort(due.begin(), due.end());
    for (size_t k = due.size(); k-- > 0;) m.transfers.erase(m.transfers.begin() + static_cast<long>(due[k]));
    m.completions += due.size();
}

// Gives the earliest time at which something is planned, so a caller can jump straight to it, and
// 0 when a hotplug event is already waiting. It does not advance the device.
int64_t model_next_event_us(const device_model& m) {
    int64_t next = std::min({unplug_time_us(m), signal_time_us(m), arrival_time_us(m), m.replug_due_us});
    if (!m.hotplug_events.empty()) return 0;
    for (const model_transfer& t : m.transfers) {
        if (t.phase == transfer_phase::ready) {
            if (m.pass_seq > t.deliver_after_pass) next = std::min(next, t.completion.due_us);
            continue;  // cancelled in this pass: the next pass delivers it
        }
        next = std::min(next, t.deadline_us);
        if (t.cancel_at_us >= 0) next = std::min(next, t.cancel_at_us);
        // A stuck transfer has no end of its own; its deadline or cancel time, taken above, is
        // what can bring it back.
        if (t.stuck) continue;
        const int64_t end = t.endpoint == kSimPlaybackEndpoint ? (t.first_slot + t.num_packets) * 125
                                                               : (t.first_slot + t.num_packets) * 1000;
        next = std::min(next, end);
    }
    return next;
}

// Gives the delay for a pass that delivers at least one playback completion, and 0 for others.
// Passes without one return before take_fault and do not use up a count.
int64_t model_take_late_pass_us(device_model& m, int64_t now_us, const std::vector<model_completion>& done) {
    bool playback = false;
    for (const model_completion& c : done) playback = playback || c.endpoint == kSimPlaybackEndpoint;
    if (!playback) return 0;
    const sim_fault* f = take_fault(m.late_pass, relative_ms(m, now_us));
    return f != nullptr ? f->arg : 0;
}
