/*
 * Turns configuration text into a sim_config plus a list of entries that were not understood. The
 * text is cut at commas, apply_line splits each item at its first equals sign, and apply_key finds
 * the key and hands the value to a small parser with its range check. A scenario entry feeds the
 * lines of a file through the same path. A bad entry is recorded and parsing goes on, so one run
 * reports all of them. Entries take effect in order: a repeated plain key replaces the earlier
 * value, while keys backed by a list add to it.
 */
#include "sim_config.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "error_names.h"

namespace {

// The two indexes close in from both ends, so text of blanks alone leaves them equal and gives an
// empty string. Carriage returns count as blanks, which lets scenario files with CRLF line ends
// parse.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// Base 0 reads 0x81 as hexadecimal and a leading 0 as octal, so 010 is 8. The number must reach
// the end of the text: 12ms stops at the m and fails. The value is written even then, so callers
// must go by the result.
bool parse_int(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

bool parse_double(const std::string& text, double& value) {
    // strtod converts nothing from empty text yet leaves end on the terminator, which would pass
    // the check below as a valid 0.
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0';
}

// Spellings match exactly, in lower case; other text leaves value as it was.
bool parse_bool(const std::string& text, bool& value) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") return value = true, true;
    if (text == "0" || text == "no" || text == "false" || text == "off") return value = false, true;
    return false;
}

// A number is tried first and judged by the range alone; out is set before that check, so it
// counts only when the result is true. Other text is compared with the name of each code from low
// to high, in full or with the prefix left off.
bool parse_name(const std::string& text, const char* prefix, int low, int high, int& out) {
    long number = 0;
    if (parse_int(text, number)) {
        out = static_cast<int>(number);
        return number >= low && number <= high;
    }
    for (int code = low; code <= high; ++code) {
        const char* name = sim_error_name(code);
        // Codes in the range that have no name give this marker, and skipping them keeps the
        // marker itself from being accepted as a name.
        if (std::strcmp(name, "**UNKNOWN**") == 0) continue;
        if (text == name || (std::strncmp(name, prefix, std::strlen(prefix)) == 0 &&
                             text == name + std::strlen(prefix))) {
            out = code;
            return true;
        }
    }
    return false;
}

// "AT[*COUNT]" or "AT[*COUNT]:ARG" where ARG is read by read_arg.
template <typename ArgReader>
bool parse_fault(const std::string& text, bool needs_arg, ArgReader read_arg, sim_fault& fault) {
    std::string when = text, arg;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        when = text.substr(0, colon);
        arg = text.substr(colon + 1);
    }
    // The colon must be present exactly when the kind of fault takes an argument, so a stray
    // argument is refused as well as a forgotten one.
    if (needs_arg != (colon != std::string::npos)) return false;
    const size_t star = when.find('*');
    // Without a star, find gives npos, the whole text is the time and fault.count keeps its
    // default of 1. With read_value_arg, 500*3:0x60 gives at_ms 500, count 3 and arg 96.
    std::string at = when.substr(0, star);
    if (!parse_double(at, fault.at_ms) || fault.at_ms < 0) return false;
    if (star != std::string::npos) {
        long count = 0;
        if (!parse_int(when.substr(star + 1), count) || count < 1) return false;
        fault.count = static_cast<int>(count);
    }
    return !needs_arg || read_arg(arg, fault.arg);
}

bool read_value_arg(const std::string& text, int& value) {
    long v = 0;
    if (!parse_int(text, v) || v < 0 || v > 255) return false;
    value = static_cast<int>(v);
    return true;
}

bool read_status_arg(const std::string& text, int& value) { return parse_transfer_status(text, value); }
bool read_error_arg(const std::string& text, int& value) { return parse_libusb_error(text, value); }
// Fills the reader column for fault kinds without an argument; parse_fault returns before calling
// it.
bool no_arg(const std::string&, int&) { return true; }
bool read_delay_arg(const std::string& text, int& value) {
    long v = 0;
    // The delay is in microseconds, so the longest is one second; zero is refused.
    if (!parse_int(text, v) || v < 1 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

bool parse_endpoint(const std::string& text, uint8_t& endpoint) {
    long n = 0;
    // Only the two endpoint addresses a submission fault or silence can name are accepted, in
    // whatever base: 2 and 129 work as well as 0x02 and 0x81.
    if (!parse_int(text, n) || (n != 0x02 && n != 0x81)) return false;
    endpoint = static_cast<uint8_t>(n);
    return true;
}

// "N:ERR": the n-th submission refused with ERR.
bool parse_submit_error(const std::string& text, uint8_t endpoint, std::vector<sim_submit_error>& out) {
    const size_t colon = text.find(':');
    long n = 0;
    sim_submit_error e;
    e.endpoint = endpoint;
    if (colon == std::string::npos || !parse_int(text.substr(0, colon), n) || n < 1) return false;
    e.n = static_cast<int>(n);
    if (!parse_libusb_error(text.substr(colon + 1), e.error)) return false;
    // Appended only once both halves have parsed, so a refused entry leaves the list unchanged.
    out.push_back(e);
    return true;
}

// "EP@AT" or "EP@AT+MS".
bool parse_silence(const std::string& text, std::vector<sim_silence>& out) {
    const size_t at = text.find('@');
    if (at == std::string::npos) return false;
    sim_silence s;
    if (!parse_endpoint(text.substr(0, at), s.endpoint)) return false;
    std::string when = text.substr(at + 1);
    const size_t plus = when.find('+');
    // In 0x81@200+50 the part after the plus becomes the duration, and the cut then leaves 200 for
    // the start time. Without a plus, duration_ms stays at -1, which means for good.
    if (plus != std::string::npos) {
        if (!parse_double(when.substr(plus + 1), s.duration_ms) || s.duration_ms <= 0) return false;
        when.resize(plus);
    }
    if (!parse_double(when, s.at_ms) || s.at_ms < 0) return false;
    out.push_back(s);
    return true;
}

// "VALUE[:SIG]": the value read by read_value, the signal SIGINT unless named.
template <typename ValueReader>
bool parse_with_signal(const std::string& text, ValueReader read_value, int& signal_number) {
    std::string value = text;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        value = text.substr(0, colon);
        // Read before the value; with no colon signal_number is left as the caller had it, which
        // is how the defaults in sim_config apply.
        if (!parse_signal(text.substr(colon + 1), signal_number)) return false;
    }
    return read_value(value);
}

// Up to 10 s: a host controller that is wedged takes that long to let go.
bool parse_delay_ms(const std::string& text, double& ms) { return parse_double(text, ms) && ms >= 0 && ms <= 10000; }

// The labels of the ten configuration requests, so a test can name one.
constexpr const char* kRequestLabels[10] = {
    "Status Check", "Set Initial Mode", "Set Rate on Capture EP (0x86)", "Set Rate on Playback EP (0x02)",
    "Reg Write 1 (0x0d04)", "Reg Write 2 (0x0e00)", "Reg Write 3 (0x0f00)", "Reg Write 4 (Rate-Dep)",
    "Reg Write 5 (0x110b)", "Enable Streaming",
};

// Tries the keys one by one and returns whether the entry was understood; an unknown key falls
// through to the false at the end. Keys that set a field directly may write it before the range
// check, so the result must be reported and not dropped, as apply_line does.
bool apply_key(sim_config& c, const std::string& key, const std::string& value) {
    long n = 0;
    sim_fault fault;
    if (key == "present") return parse_bool(value, c.present);
    if (key == "hotplug") return parse_bool(value, c.hotplug);
    if (key == "kernel_driver") {
        bool bound = false;
        if (!parse_bool(value, bound)) return false;
        // One key sets both interfaces; a later kernel_driver0 or kernel_driver1 can still change
        // one of them, since entries apply in order.
        c.kernel_driver[0] = c.kernel_driver[1] = bound;
        return true;
    }
    if (key == "driver_left_detached") {
        bool left = false;
        if (!parse_bool(value, left)) return false;
        c.driver_left_detached[0] = c.driver_left_detached[1] = left;
        return true;
    }
    if (key == "driver_left_detached0") return parse_bool(value, c.driver_left_detached[0]);
    if (key == "driver_left_detached1") return parse_bool(value, c.driver_left_detached[1]);
    if (key == "kernel_driver0") return parse_bool(value, c.kernel_driver[0]);
    if (key == "kernel_driver1") return parse_bool(value, c.kernel_driver[1]);
    if (key == "detach_error0") return parse_libusb_error(value, c.detach_error[0]);
    if (key == "detach_error1") return parse_libusb_error(value, c.detach_error[1]);
    if (key == "set_configuration") {
        // parse_libusb_error accepts negative codes only, so forced success needs its own case.
        // Leaving the key out keeps the sentinel, which is neither success nor an error code.
        if (value == "0") return c.set_configuration_result = 0, true;
        return parse_libusb_error(value, c.set_configuration_result);
    }
    if (key == "setup_faults_opens") {
        // Zero is the default that means all opens, and is had by leaving the key out.
        if (!parse_int(value, n) || n < 1) return false;
        c.setup_faults_opens = static_cast<int>(n);
        return true;
    }
    if (key == "claim_error0") return parse_libusb_error(value, c.claim_error[0]);
    if (key == "claim_error1") return parse_libusb_error(value, c.claim_error[1]);
    if (key == "alt_error0") return parse_libusb_error(value, c.alt_error[0]);
    if (key == "alt_error1") return parse_libusb_error(value, c.alt_error[1]);
    if (key == "driver_query_error0") return parse_libusb_error(value, c.driver_query_error[0]);
    if (key == "driver_query_error1") return parse_libusb_error(value, c.driver_query_error[1]);
    if (key == "driver_query_error") {
        if (!parse_libusb_error(value, c.driver_query_error[0])) return false;
        c.driver_query_error[1] = c.driver_query_error[0];
        return true;
    }
    if (key == "thread_create_fail") {
        if (!parse_int(value, n) || n < 1) return false;
        c.thread_create_fail = static_cast<int>(n);
        return true;
    }
    if (key == "present_after_ms") return parse_double(value, c.present_after_ms) && c.present_after_ms >= 0;
    if (key == "replug_after_ms") return parse_double(value, c.replug_after_ms) && c.replug_after_ms >= 0;
    if (key == "cancel_delay_ms") return parse_delay_ms(value, c.cancel_delay_ms);
    if (key == "cancel_jitter_ms") return parse_delay_ms(value, c.cancel_jitter_ms);
    if (key == "submit_error") return parse_submit_error(value, 0, c.submit_error);
    if (key == "playback_submit_error") return parse_submit_error(value, 0x02, c.submit_error);
    if (key == "feedback_submit_error") return parse_submit_error(value, 0x81, c.submit_error);
    if (key == "endpoint_silent") return parse_silence(value, c.endpoint_silent);
    if (key == "signal_thread_at") {
        // Built locally and appended after time and signal have both parsed, so each use of the
        // key adds one complete signal.
        sim_timed_signal s;
        if (!parse_with_signal(value, [&](const std::string& v) { return parse_double(v, s.at_ms) && s.at_ms >= 0; },
                               s.signal_number))
            return false;
        c.signal_thread_at.push_back(s);
        return true;
    }
    if (key == "signal_random")
        return parse_with_signal(
            value, [&](const std::string& v) { return parse_double(v, c.signal_random_ms) && c.signal_random_ms > 0; },
            c.signal_random_number);
    if (key == "signal_in_output" || key == "signal_in_lock" || key == "signal_in_request") {
        // The three keys share one format, so the reference picks the field and the reader below
        // fills it: signal_in_lock=5:TERM sets n to 5 and the signal to SIGTERM.
        sim_hooked_signal& h = key == "signal_in_output"  ? c.signal_in_output
                               : key == "signal_in_lock" ? c.signal_in_lock
                                                         : c.signal_in_request;
        return parse_with_signal(
            value,
            [&](const std::string& v) {
                long count = 0;
                if (!parse_int(v, count) || count < 1) return false;
                h.n = static_cast<int>(count);
                return true;
            },
            h.signal_number);
    }
    if (key == "stall_thread_output") {
        const size_t colon = value.find(':');
        if (colon == std::string::npos) return false;
        // The start time comes first, then the length: 1000:250 stalls for 250 ms from 1000 ms on.
        // A zero length is refused.
        return parse_double(value.substr(0, colon), c.stall_thread_at_ms) && c.stall_thread_at_ms >= 0 &&
               parse_double(value.substr(colon + 1), c.stall_thread_ms) && c.stall_thread_ms > 0;
    }
    if (key == "init_error") return parse_libusb_error(value, c.init_error);
    if (key == "open_error") return parse_libusb_error(value, c.open_error);
    if (key == "alloc_fail") {
        long n = 0;
        if (!parse_int(value, n) || n < 1) return false;
        c.alloc_fail = static_cast<int>(n);
        return true;
    }
    if (key == "fail_request") {
        // A number is the request's position from 1 to 10. Other text must equal a label in full,
        // and the index is raised by one: Reg Write 1 (0x0d04) sits at index 4 and gives 5. The
        // labels hold no comma, or the split in parse_sim_config would cut them.
        if (parse_int(value, n)) {
            c.fail_request = static_cast<int>(n);
            return n >= 1 && n <= 10;
        }
        for (int i = 0; i < 10; ++i)
            if (value == kRequestLabels[i]) return c.fail_request = i + 1, true;
        return false;
    }
    if (key == "fail_request_error") return parse_libusb_error(value, c.fail_request_error);
    if (key == "status_empty") return parse_bool(value, c.status_empty);
    // Both bounds are exclusive and keep the fixed error within 10 percent: a 48000 Hz clock stays
    // between 43200 and 52800 Hz before any wander.
    if (key == "rate_ppm") return parse_double(value, c.rate_ppm) && c.rate_ppm > -100000 && c.rate_ppm < 100000;
    if (key == "feedback_jitter") {
        if (!parse_int(value, n) || n < 0 || n > 20) return false;
        c.feedback_jitter = static_cast<int>(n);
        return true;
    }
    if (key == "wander_ppm") return parse_double(value, c.wander_ppm);
    if (key == "wander_period_s") return parse_double(value, c.wander_period_s) && c.wander_period_s > 0;
    if (key == "seed") {
        if (!parse_int(value, n)) return false;
        // The cast wraps, so negative seeds are usable too: -1 becomes 4294967295.
        c.seed = static_cast<uint32_t>(n);
        return true;
    }
    if (key == "speed") return parse_double(value, c.speed) && c.speed > 0 && c.speed <= 1000;
    if (key == "fifo_start_frames" || key == "fifo_capacity_frames") {
        if (!parse_int(value, n) || n < 0 || n > 1000000) return false;
        (key == "fifo_start_frames" ? c.fifo_start_frames : c.fifo_capacity_frames) = static_cast<int>(n);
        return true;
    }
    if (key == "iso_threshold_us") {
        if (!parse_int(value, n) || n < 0 || n > 100000) return false;
        c.iso_threshold_us = static_cast<int>(n);
        return true;
    }
    // Describes a fault key whose value has the form parse_fault reads. The pointer to member
    // names the list in sim_config that receives the fault, so another key of this form takes a
    // new list and a row in the table, with no new branch.
    struct fault_key {
        const char* name;
        std::vector<sim_fault> sim_config::*list;
        bool needs_arg;
        bool (*reader)(const std::string&, int&);
    };
    static const fault_key kFaultKeys[] = {
        {"feedback_value", &sim_config::feedback_value, true, read_value_arg},
        {"feedback_empty", &sim_config::feedback_empty, false, no_arg},
        {"feedback_packet_error", &sim_config::feedback_packet_error, false, no_arg},
        {"feedback_transfer_status", &sim_config::feedback_transfer_status, true, read_status_arg},
        {"playback_packet_error", &sim_config::playback_packet_error, false, no_arg},
        {"playback_transfer_status", &sim_config::playback_transfer_status, true, read_status_arg},
        {"refuse_submit", &sim_config::refuse_submit, true, read_error_arg},
        {"late_pass", &sim_config::late_pass, true, read_delay_arg},
    };
    for (const fault_key& fk : kFaultKeys) {
        if (key != fk.name) continue;
        // A fault is appended only when the whole value parsed; repeating a key schedules several
        // faults on the same list.
        if (!parse_fault(value, fk.needs_arg, fk.reader, fault)) return false;
        (c.*fk.list).push_back(fault);
        return true;
    }
    if (key == "unplug_at") return parse_double(value, c.unplug_at_ms) && c.unplug_at_ms >= 0;
    if (key == "feedback_invalid_until")
        return parse_double(value, c.feedback_invalid_until_ms) && c.feedback_invalid_until_ms >= 0;
    if (key == "signal_at") {
        std::string at = value;
        const size_t colon = value.find(':');
        if (colon != std::string::npos) {
            at = value.substr(0, colon);
            // The signal is optional, as in parse_with_signal: signal_at=2000:HUP sets SIGHUP at
            // 2000 ms, and signal_at=2000 leaves signal_number alone.
            if (!parse_signal(value.substr(colon + 1), c.signal_number)) return false;
        }
        return parse_double(at, c.signal_at_ms) && c.signal_at_ms >= 0;
    }
    // The path is taken as it stands, and an empty one is reported as a bad entry. An equals sign
    // in a path survives, because apply_line splits at the first one only.
    if (key == "trace") return c.trace_path = value, !value.empty();
    if (key == "capture") return c.capture_path = value, !value.empty();
    if (key == "playout") return c.playout_path = value, !value.empty();
    if (key == "playout_every") {
        if (!parse_int(value, n) || n < 1) return false;
        c.playout_every = static_cast<int>(n);
        return true;
    }
    if (key == "summary") return parse_bool(value, c.summary);
    if (key == "handler_cpu") return parse_bool(value, c.handler_cpu);
    return false;
}

// Handles one entry, whether an item of the comma-separated string or a line of a scenario file.
// Blank entries and those starting with a hash are skipped without a report, so doubled or
// trailing commas do no harm.
void apply_line(sim_config_result& result, const std::string& item) {
    const std::string entry = trim(item);
    if (entry.empty() || entry[0] == '#') return;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
        result.problems.push_back("not a key=value entry: " + entry);
        return;
    }
    const std::string key = trim(entry.substr(0, eq));
    const std::string value = trim(entry.substr(eq + 1));
    if (key == "scenario") {
        std::ifstream file(value);
        if (!file) {
            result.problems.push_back("cannot read scenario file: " + value);
            return;
        }
        std::string line;
        while (std::getline(file, line)) {
            // In a file a hash starts a comment anywhere in the line, so values there cannot
            // contain one. In the string only an entry that begins with a hash is skipped.
            const size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            // Refusing lines that begin with scenario keeps the recursion one level deep, so a
            // file that names itself cannot loop. The remaining lines are still read.
            if (trim(line).rfind("scenario", 0) == 0) {
                result.problems.push_back("scenario files do not nest: " + line);
                continue;
            }
            // The line goes in whole, not cut at commas, so each line holds one entry and its
            // value may contain commas.
            apply_line(result, line);
        }
        return;
    }
    if (!apply_key(result.config, key, value)) result.problems.push_back("bad entry: " + entry);
}

}  // namespace

bool parse_libusb_error(const std::string& text, int& error) {
    // The range leaves out 0, so success is not accepted as an error.
    return parse_name(text, "LIBUSB_ERROR_", -99, -1, error);
}

bool parse_transfer_status(const std::string& text, int& status) {
    // Zero is in range here, so COMPLETED is a valid status to ask for.
    return parse_name(text, "LIBUSB_TRANSFER_", 0, 6, status);
}

bool parse_signal(const std::string& text, int& signal_number) {
    static const struct {
        const char* name;
        int number;
    } kSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    // Skipping three characters drops the SIG prefix, so TERM matches SIGTERM. Other signals can
    // be given by number, from 1 to 63.
    for (const auto& s : kSignals)
        if (text == s.name || text == s.name + 3) return signal_number = s.number, true;
    long n = 0;
    if (parse_int(text, n) && n > 0 && n < 64) return signal_number = static_cast<int>(n), true;
    return false;
}

sim_config_result parse_sim_config(const std::string& text) {
    // Starts from the defaults in sim_config, so empty text gives a working configuration with no
    // problems listed. With scenario=/path,speed=10 the file is applied in full before speed is
    // set, which is why the later key wins.
    sim_config_result result;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) apply_line(result, item);
    return result;
}
