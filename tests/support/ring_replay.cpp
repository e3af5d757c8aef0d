/*
 * Walks the trace once, in order, keeping a model of the ring beside it. A feedback completion
 * pushes rows, a playback completion pops them and notes the bytes its transfer should carry next,
 * and the next submission of that transfer is compared with the note. The result is only as good
 * as the order of events in the trace, since each step builds on the ring state the earlier ones
 * left.
 */
#include "ring_replay.h"

#include <map>
#include <sstream>
#include <vector>

namespace {

constexpr int kRow = 8;
constexpr int kRing = 128;
constexpr int kWarmLevel = 80;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

ring_replay_result replay_ring(const e2e_result& r) {
    ring_replay_result result;
    int rate = 0;
    for (const trace_event& e : events_of(r.trace, "summary")) rate = static_cast<int>(event_number(e, "rate", 0));
    if (rate <= 0) return result;
    // At 48000 Hz these are 48 frames a millisecond and 6 a packet; at 44100 Hz division rounds
    // down to 44 and 5.
    const int per_ms = rate / 1000, nominal = rate / 8000;
    std::vector<int> rows(kRing / kRow, 0);
    int write = 0, read = 0;
    bool warm = false, stopped = false;
    std::map<std::string, int> awaiting;  // transfer -> bytes its resubmission should carry
    const auto level = [&] { return ((write - read) % kRing + kRing) % kRing; };
    for (const trace_event& e : r.trace) {
        const std::string ev = event_text(e, "ev");
        if (ev == "stream_stop") stopped = true;
        if (ev == "complete" && event_number(e, "endpoint") == 0x81) {
            const std::string status = event_text(e, "status");
            // A cancelled transfer leaves the state alone, whereas another failure makes the ring
            // cold until a good transfer finds it filled to kWarmLevel again.
            if (stopped || status.find("CANCELLED") != std::string::npos) continue;
            if (status.find("TRANSFER_COMPLETED") == std::string::npos) {
                warm = false;
                continue;
            }
            const std::vector<std::string> values = words(event_text(e, "values"));
            bool all_good = static_cast<int64_t>(values.size()) == event_number(e, "packets");
            for (const std::string& v : values) {
                // At 48000 Hz, values from 46 to 50 are pushed. One outside pushes nothing and
                // turns the ring cold, though the good values beside it still go in.
                if (v == "-" || std::stoi(v) < per_ms - 2 || std::stoi(v) > per_ms + 2) {
                    all_good = false;
                    continue;
                }
                rows[static_cast<size_t>(write / kRow) % rows.size()] = std::stoi(v);
                write = (write + kRow) % kRing;
            }
            if (!all_good) warm = false;
            else if (!warm && level() >= kWarmLevel) warm = true;
        } else if (ev == "complete" && event_number(e, "endpoint") == 0x02) {
            if (stopped || event_text(e, "status").find("TRANSFER_COMPLETED") == std::string::npos || !warm) continue;
            const int packets = static_cast<int>(event_number(e, "packets", 0));
            int expected = 0;
            for (int i = 0; i < packets; ++i) {
                if (read == write) {
                    expected += nominal;
                    continue;
                }
                // Only a row's sum is known, not its eight counts, so the whole sum is added at
                // the row's first count.
                if (read % kRow == 0) expected += rows[static_cast<size_t>(read / kRow) % rows.size()];
                read = (read + 1) % kRing;
            }
            // Sums are exact only at row ends, so other sizes are not compared. For example, 40
            // packets popping five rows of 48 give 240 frames, or 2880 bytes at 12 a frame.
            if (read % kRow == 0 && packets % kRow == 0) awaiting[event_text(e, "transfer")] = expected * 12;
        } else if (ev == "call" && event_text(e, "fn") == "libusb_submit_transfer" &&
                   event_number(e, "endpoint") == 0x02) {
            auto it = awaiting.find(event_text(e, "transfer"));
            // First submissions and those made while the ring was cold have no expectation and are
            // not counted as checked.
            if (it == awaiting.end()) continue;
            ++result.checked;
            const int64_t sent = event_number(e, "packet_bytes");
            if (sent == it->second) ++result.matched;
            else if (result.first_mismatch.empty())
                result.first_mismatch = "transfer " + it->first + " at t=" + event_text(e, "t") + ": expected " +
                                        std::to_string(it->second) + " bytes, sent " + std::to_string(sent);
            awaiting.erase(it);
        }
    }
    return result;
}
