// parse_command_line and select_stream on arbitrary argument vectors: words
// taken from the options and values the program knows, mixed with raw text.
// Checked against the rules of the command line: options read left to right,
// a value option takes the next word whatever it is, the last one wins, and
// an accepted command line selects a table row and a profile that exist.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "main/command_line.h"
#include "stream/rate_tables.h"
#include "sim_device.h"

namespace {

const char* const kWords[] = {
    "-r", "-p", "--pipe", "--minimal-log", "--log-interval", "44100", "48000", "88200", "96000", "0", "1", "2",
    "3", "4", "5", "-1", "100", "60000", "60001", "abc", "48000xyz", " 44100", "+96000", "-5", "-r44100",
    "--pipe=/tmp/p", "", "2147483648", "-2147483649", "99999999999999999999", "/tmp/brindlecast.pipe",
    "--pipewire", "--wait", "--exit-at-end", "--adaptive", "--target-ms", "--low-latency", "-", "20", "501",
    "--format", "S16_LE", "s24_le", "FLOAT_LE", "S24_3LE", "S32_LE", "U8",
};

// The value the program gives a number: leading white space and a sign,
// decimal digits up to the first other character, beyond 32 bits saturated.
int32_t number(const char* text) {
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The command line as the rules read it.
command_line reference(int argc, char** argv) {
    command_line expected;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "-r" && value) expected.rate = number(argv[++i]);
        else if (arg == "-p" && value) expected.profile_index = number(argv[++i]);
        else if (arg == "--pipe" && value) expected.pipe_path = argv[++i];
        else if (arg == "--minimal-log") expected.minimal_log = true;
        else if (arg == "--log-interval" && value) expected.log_interval_ms = number(argv[++i]);
        else if (arg == "--target-ms" && value) ++i;  // its value is never an option
        else if (arg == "--format" && value) expected.format_text = argv[++i];
        else if (arg == "--pipewire") expected.pipewire = true;
        else if (arg == "--adaptive") expected.adaptive = true;
        else if (arg == "--low-latency") expected.low_latency = true;
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> words = {"brindlecast"};
    const int count = in.ConsumeIntegralInRange<int>(0, 16);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i)
        words.push_back(in.ConsumeBool() ? std::string(in.PickValueInArray(kWords)) : in.ConsumeRandomLengthString(24));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    const command_line options = parse_command_line(argc, argv.data());
    const command_line expected = reference(argc, argv.data());
    FUZZ_CHECK(options.rate == expected.rate);
    FUZZ_CHECK(options.profile_index == expected.profile_index);
    FUZZ_CHECK(options.pipe_path == expected.pipe_path);  // the word itself, not a copy
    FUZZ_CHECK(options.minimal_log == expected.minimal_log);
    FUZZ_CHECK(options.log_interval_ms == expected.log_interval_ms);
    FUZZ_CHECK(options.pipewire == expected.pipewire && options.adaptive == expected.adaptive);
    FUZZ_CHECK(options.low_latency == expected.low_latency);
    FUZZ_CHECK(options.format_text == expected.format_text);
    // ALSA's names of the formats the pipe may carry, in any case.
    bool format_named = expected.format_text == nullptr;
    for (const char* name : {"S24_3LE", "S24_LE", "S16_LE", "S32_LE", "FLOAT_LE"})
        format_named = format_named || strcasecmp(expected.format_text, name) == 0;
    FUZZ_CHECK(options.format_known == format_named);

    stream_selection selection;
    const bool accepted = select_stream(options, argv[0], selection);
    const bool acceptable = options.rate != 0 && options.profile_index >= 0 && options.profile_index <= 4 &&
                            // exactly one source: a pipe or the PipeWire node
                            (options.pipe_path != nullptr) != options.pipewire && find_rate_config(options.rate) != nullptr &&
                            !(options.adaptive && options.pipewire) && format_named &&
                            !(options.format_text != nullptr && options.pipewire) &&
                            (options.target_ms == 0 || (options.adaptive && options.target_ms >= kMinTargetMs &&
                                                        options.target_ms <= kMaxTargetMs)) &&
                            options.log_interval_ms >= kMinLogIntervalMs && options.log_interval_ms <= kMaxLogIntervalMs;
    FUZZ_CHECK(accepted == acceptable);
    if (accepted) {
        FUZZ_CHECK(selection.config != nullptr && selection.config->rate == options.rate);
        FUZZ_CHECK(selection.config >= g_rate_configs && selection.config < g_rate_configs + kRateCount);
        FUZZ_CHECK(selection.profile == &selection.config->profiles[options.profile_index]);
        // The layout fits the slots, the widest never queues more than the default one.
        const playback_layout& l = selection.layout;
        FUZZ_CHECK(l.packets > 0 && l.packets <= kMostPacketsPerPlayback && l.transfers > 0 &&
                   l.transfers <= l.most_transfers && l.most_transfers <= kMostPlaybackTransfers &&
                   l.widens == options.low_latency && l.packets * l.most_transfers <= 160);
        print_startup_report(options, selection);
    }
    return 0;
}
