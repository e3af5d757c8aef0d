/*
 * Turns the argument words into a checked set of stream settings. Parsing is table-driven and does
 * not fail: it fills a command_line, warns about words it skips and leaves bad values for later.
 * select_stream then tests the settings in a fixed order and, only when all of them pass, fills in
 * the rate row, the profile and the transfer layout. The start-up report reads that selection, so
 * it has to come after an accepted check. accept_command_line runs these stages in order and
 * answers help and version requests between parsing and checking.
 */
#include "main/command_line.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sources/adaptive_source.h"
#include "stream/rate_tables.h"

namespace {

// Every option the command line knows. An argument that is none of these
// (and not the value of one) is ignored with a warning naming it; a new
// option is a new row here and its case in apply_option.
enum class option_id {
    // The switch in apply_option has no default case, so a compiler that checks enum switches can
    // point out an id added here without one.
    rate, profile, pipe, pipewire, wait, minimal_log, log_interval, exit_at_end, adaptive, target_ms, format,
    low_latency, help, version
};

// takes_value decides whether the parser consumes the following word, and also whether
// warn_ignored looks for the option written joined to its value.
struct known_option {
    const char* name;
    option_id id;
    bool takes_value;
};

// Two rows may share an id, as --help and -h do. known_option_count and known_option_name read
// this table directly, so a new row shows up there without further changes, while the usage text
// is written by hand and needs its own line.
constexpr known_option kKnownOptions[] = {
    {"-r", option_id::rate, true},
    {"-p", option_id::profile, true},
    {"--pipe", option_id::pipe, true},
    {"--pipewire", option_id::pipewire, false},
    {"--wait", option_id::wait, false},
    {"--minimal-log", option_id::minimal_log, false},
    {"--log-interval", option_id::log_interval, true},
    {"--exit-at-end", option_id::exit_at_end, false},
    {"--adaptive", option_id::adaptive, false},
    {"--target-ms", option_id::target_ms, true},
    {"--format", option_id::format, true},
    {"--low-latency", option_id::low_latency, false},
    {"--help", option_id::help, false},
    {"-h", option_id::help, false},
    {"--version", option_id::version, false},
};

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

// Only a whole-word match counts, so --pipewire is never taken for --pipe followed by extra text.
const known_option* find_option(const char* arg) {
    for (const known_option& option : kKnownOptions)
        if (is(arg, option.name)) return &option;
    return nullptr;
}

// atoi, except that numbers beyond the 32-bit range saturate instead of
// wrapping, so a huge value can never alias a supported rate. Text after the
// digits is dropped, as atoi drops it, with a warning naming the argument.
int32_t to_int(const char* option, const char* text, std::FILE* warnings) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // With a 64-bit long, 4295015296 (2^32 + 48000) becomes 2147483647 here; a plain cast would
    // have turned it into 48000.
    const int32_t result = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    // The tests run from the worst case down, so one value gets at most one warning. "abc" and an
    // empty word leave end at the start and read as 0; "44.1" stops at the point and reads as 44;
    // a clamped number is reported last.
    if (warnings != nullptr && end == text)
        std::fprintf(warnings, "Warning: %s value '%s' is not a number; read as 0.\n", option, text);
    else if (warnings != nullptr && *end != '\0')
        std::fprintf(warnings, "Warning: %s value '%s' is not a whole number; read as %d.\n", option, text, result);
    else if (warnings != nullptr && result != value)
        std::fprintf(warnings, "Warning: %s value '%s' is out of range; read as %d.\n", option, text, result);
    return result;
}

// value is null for options that take none, so only the cases of value options may use it. The
// path and format texts are kept as pointers into argv, not copied, so argv has to outlive the
// options. A repeated setting overwrites the earlier one.
void apply_option(const known_option& option, const char* value, command_line& options, std::FILE* warnings) {
    switch (option.id) {
    case option_id::rate: options.rate = to_int(option.name, value, warnings); break;
    case option_id::profile: options.profile_index = to_int(option.name, value, warnings); break;
    case option_id::pipe: options.pipe_path = value; break;
    case option_id::pipewire: options.pipewire = true; break;
    case option_id::wait: options.wait = true; break;
    case option_id::minimal_log: options.minimal_log = true; break;
    case option_id::log_interval: options.log_interval_ms = to_int(option.name, value, warnings); break;
    case option_id::exit_at_end: options.exit_at_end = true; break;
    case option_id::adaptive: options.adaptive = true; break;
    case option_id::target_ms:
        // Not a number (read as 0) is refused as out of range, not taken as "from the profile".
        options.target_ms = to_int(option.name, value, warnings);
        // 0 is kept for "not given", so an explicit 0 and a word without digits both become -1,
        // which select_stream refuses as negative.
        if (options.target_ms == 0) options.target_ms = -1;
        break;
    case option_id::format:
        options.format_text = value;
        // An unknown name does not stop the parsing; the result is stored and select_stream
        // refuses it later. Text and result are set together, so after a repeated --format both
        // belong to the last one.
        options.format_known = parse_sample_format(value, options.format);
        break;
    case option_id::low_latency: options.low_latency = true; break;
    case option_id::help:
        // Only a request still at run is replaced, so with --version --help the version is printed
        // and the later word changes nothing.
        if (options.request == command_line_request::run) options.request = command_line_request::help;
        break;
    case option_id::version:
        if (options.request == command_line_request::run) options.request = command_line_request::version;
        break;
    }
}

// A value option written with its value in the same word: -r48000, --pipe=x.
const known_option* joined_form_of(const char* arg, const char** value) {
    for (const known_option& option : kKnownOptions) {
        if (!option.takes_value) continue;
        const std::size_t length = std::strlen(option.name);
        // The option name has to be a prefix with something after it; a bare name has no joined
        // value to report.
        if (std::strncmp(arg, option.name, length) != 0 || arg[length] == '\0') continue;
        const bool short_option = length == 2;
        // --target-ms=20 yields "20". With nothing after the equals sign there is no value to
        // suggest, and the word ends up reported as unknown.
        if (arg[length] == '=' && arg[length + 1] != '\0') {
            *value = arg + length + 1;
            return &option;
        }
        const char next = arg[length];
        // A digit or sign must follow directly, so -r48000 is recognised but -profile is not taken
        // for -p with the value "rofile". The cast is needed because isdigit is undefined for
        // negative char values.
        if (short_option && (std::isdigit(static_cast<unsigned char>(next)) || next == '-' || next == '+')) {
            *value = arg + length;
            return &option;
        }
    }
    return nullptr;
}

// The joined form serves only to word the hint. The setting itself is not applied, so after
// -r48000 alone the rate still counts as not given.
void warn_ignored(const char* arg, std::FILE* warnings) {
    if (warnings == nullptr) return;
    const char* value = nullptr;
    if (const known_option* option = joined_form_of(arg, &value))
        std::fprintf(warnings, "Warning: ignoring '%s': write the option and its value as two words (%s %s).\n", arg,
                     option->name, value);
    else
        std::fprintf(warnings, "Warning: ignoring unknown argument '%s'.\n", arg);
}

}  // namespace

command_line parse_command_line(int argc, char** argv, std::FILE* warnings) {
    command_line options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const known_option* option = find_option(arg);
        if (option == nullptr) {
            // Only this word is skipped. What was meant as its value is looked at next as an
            // argument of its own, so "--foo 5" gives two warnings.
            warn_ignored(arg, warnings);
        } else if (!option->takes_value) {
            apply_option(*option, nullptr, options, warnings);
        } else if (i + 1 < argc) {
            // The next word is taken as it stands, even when it starts with a dash. That lets
            // "--pipe -" name standard input and lets -p receive a negative number, which is then
            // refused in select_stream.
            apply_option(*option, argv[++i], options, warnings);
        } else if (warnings != nullptr) {
            std::fprintf(warnings, "Warning: ignoring '%s' at the end: it needs a value.\n", arg);
        }
    }
    return options;
}

namespace {

// The usage text, on an error and for --help alike: every option the
// command line knows, so a user who got one wrong sees the others.
void write_usage(std::FILE* out, const char* program) {
    std::fprintf(out, "Usage: %s -r <rate> -p <profile> --pipe <path> [options]\n", program);
    std::fputs("Required:\n"
               "  -r <rate>         : 44100, 48000, 88200, 96000\n"
               "  -p <profile>      : 0-4 (Lowest, Low, Normal, High, Highest)\n"
               "  --pipe <path>     : Path to the named pipe for audio input (\"-\": standard input)\n"
               "  --pipewire        : In place of --pipe: be a PipeWire output driven by the interface's clock.\n"
               "Optional:\n"
               "  --minimal-log     : Switch to a simple, single-line status summary.\n"
               "  --log-interval <ms>: Set summary update frequency, 1-60000 (default: 100ms).\n"
               "  --wait            : Wait for the interface when it is absent, and again after an unplug.\n"
               "  --exit-at-end     : End the run once the writer is done and its audio has played.\n"
               "  --adaptive        : Follow a live writer's clock by resampling (not bit-exact).\n"
               "  --target-ms <ms>  : With --adaptive, the pipe fill to hold, 5-500 ms (default: from the profile).\n"
               "  --format <fmt>    : The pipe's samples: S24_3LE (default), S24_LE, S16_LE, S32_LE, FLOAT_LE.\n"
               "  --low-latency     : Playback transfers, pipe and fill sized by the profile; widens itself as needed.\n"
               "  -h, --help        : Show this help and exit.\n"
               "  --version         : Show the version and exit.\n",
               out);
}

}  // namespace

void print_usage(const char* program) { write_usage(stderr, program); }

void print_help(const char* program) { write_usage(stdout, program); }

int known_option_count() { return static_cast<int>(sizeof kKnownOptions / sizeof kKnownOptions[0]); }

// The index is not checked; it has to lie between 0 and known_option_count() - 1.
const char* known_option_name(int index) { return kKnownOptions[index].name; }

// pipe_path is null in a PipeWire run, so it is tested before the comparison.
bool reads_standard_input(const command_line& options) {
    return options.pipe_path != nullptr && std::strcmp(options.pipe_path, "-") == 0;
}

void print_version() { std::printf("brindlecast %s\n", BRINDLECAST_VERSION); }

// selection is written only after the last check, so a refused command line leaves it as the
// caller passed it.
bool select_stream(const command_line& options, const char* program, stream_selection& selection) {
    if (options.pipe_path != nullptr && options.pipewire) {
        std::fputs("Error: --pipe and --pipewire cannot be used together; give one of them.\n", stderr);
        print_usage(program);
        return false;
    }
    // A rate of 0 means either not given or given without digits, so this case prints the usage
    // text without an error line of its own.
    if (options.rate == 0 || options.profile_index < 0 || (options.pipe_path == nullptr && !options.pipewire)) {
        print_usage(program);
        return false;
    }
    const rate_config* config = find_rate_config(options.rate);
    if (config == nullptr) {
        std::fprintf(stderr, "Error: Sample rate %d is not supported.\n", options.rate);
        print_usage(program);
        return false;
    }
    // Together with the negative check above, this keeps the index within 0 to 4 before it is used
    // on the profiles array below.
    if (options.profile_index > 4) {
        std::fprintf(stderr, "Error: Invalid profile index %d.\n", options.profile_index);
        print_usage(program);
        return false;
    }
    // The monitor thread multiplies this by 1000 for its sleep; the upper limit of 60000 ms gives
    // 60000000 microseconds, which fits its type.
    if (options.log_interval_ms < kMinLogIntervalMs || options.log_interval_ms > kMaxLogIntervalMs) {
        std::fprintf(stderr, "Error: Invalid log interval %d.\n", options.log_interval_ms);
        print_usage(program);
        return false;
    }
    if (options.adaptive && options.pipewire) {
        std::fprintf(stderr, "Error: --adaptive follows a pipe's writer; the PipeWire node needs none.\n");
        print_usage(program);
        return false;
    }
    // The text is tested rather than the format, because an explicit S24_3LE equals the default
    // and could not be told from an absent option.
    if (options.format_text != nullptr && options.pipewire) {
        std::fprintf(stderr, "Error: --format is the pipe's sample format; the PipeWire node needs none.\n");
        print_usage(program);
        return false;
    }
    // format_known turns false only where format_text is set, so the text printed here is not
    // null.
    if (!options.format_known) {
        std::fprintf(stderr,
                     "Error: Unknown sample format '%s' (--format takes S24_3LE, S24_LE, S16_LE, S32_LE or "
                     "FLOAT_LE).\n",
                     options.format_text);
        print_usage(program);
        return false;
    }
    // This comes before the range checks, so a target without --adaptive is reported as such
    // whatever its number, including the -1 that stands for an unusable value.
    if (options.target_ms != 0 && !options.adaptive) {
        std::fprintf(stderr, "Error: --target-ms sets the adaptive target fill; it needs --adaptive.\n");
        print_usage(program);
        return false;
    }
    if (options.target_ms < 0) {
        std::fprintf(stderr, "Error: --target-ms takes a number of milliseconds, %d to %d.\n", kMinTargetMs,
                     kMaxTargetMs);
        print_usage(program);
        return false;
    }
    // 0 passes, since it leaves the target to the profile. Otherwise 5 and 500 are accepted, while
    // 4 and 501 are refused.
    if (options.target_ms != 0 && (options.target_ms < kMinTargetMs || options.target_ms > kMaxTargetMs)) {
        std::fprintf(stderr, "Error: Invalid target fill %d ms (--target-ms takes %d to %d).\n", options.target_ms,
                     kMinTargetMs, kMaxTargetMs);
        print_usage(program);
        return false;
    }
    selection.config = config;
    // This points into the rate row itself, so the profile stays valid only as long as that row
    // does.
    selection.profile = &config->profiles[options.profile_index];
    selection.layout = choose_playback_layout(options.profile_index, options.low_latency);
    return true;
}

// Needs a selection filled by a successful select_stream, because config and profile are followed
// without a null check.
void print_startup_report(const command_line& options, const stream_selection& selection) {
    std::printf("--- Brindlecast ---\n");
    std::printf("Profile: %d, Rate: %d Hz, Latency: %s (%d-sample buffer)\n", options.profile_index,
                selection.config->rate, selection.profile->name, selection.profile->buffer_samples);
    std::printf("Config:  Feedback URB contains %d packet(s), expected interval %.1f ms.\n",
                selection.profile->feedback_packets, selection.profile->feedback_interval_ms);
    if (options.pipewire)
        std::printf("Input:   PipeWire node \"brindlecast\", 24-bit stereo, driven by the interface's clock\n");
    else if (options.format == sample_format::s24_3le)
        std::printf("Pipe:    Reading 24-bit stereo audio from %s\n",
                    reads_standard_input(options) ? "standard input" : options.pipe_path);
    else
        std::printf("Pipe:    Reading %s stereo audio from %s, converted to 24-bit\n", format_name(options.format),
                    reads_standard_input(options) ? "standard input" : options.pipe_path);
    if (options.wait) std::printf("Wait:    for the interface when it is absent, and again after an unplug\n");
    if (options.low_latency) {
        const playback_layout& layout = selection.layout;
        std::printf("Transfers: %d of %d packets (%.1f ms) in flight, widening to at most %d as needed, latency %.1f ms\n",
                    layout.transfers, layout.packets, transfer_ns(layout) / 1e6, layout.most_transfers,
                    1000.0 * playback_latency_frames(layout, selection.config->rate) / selection.config->rate);
    }
    if (options.adaptive) {
        // The target is worked out here even when no --target-ms was given, so the report shows
        // the resulting fill. Multiplying by 1000.0 first keeps the division in floating point:
        // 960 frames at 48000 Hz print as 20.0 ms.
        const int32_t frames =
            adaptive_target_frames(*selection.config, *selection.profile, options.target_ms, selection.layout);
        std::printf("Adaptive: following the writer's clock, target fill %d frames (%.1f ms), not bit-exact\n",
                    frames, 1000.0 * frames / selection.config->rate);
    }
}

// Help and version are answered before select_stream, so they work without the required options
// and beside invalid ones. Parsing has already finished by then, so warnings about skipped words
// still appear. selection is filled only when the verdict is run.
command_line_verdict accept_command_line(int argc, char** argv, command_line& options, stream_selection& selection) {
    options = parse_command_line(argc, argv, stderr);
    // With an argc of 0 there is no program name in argv[0] to print, so a fixed one stands in for
    // the usage text.
    const char* program = argc > 0 ? argv[0] : "brindlecast";
    if (options.request == command_line_request::help) {
        print_help(program);
        return command_line_verdict::done;
    }
    if (options.request == command_line_request::version) {
        print_version();
        return command_line_verdict::done;
    }
    if (!select_stream(options, program, selection)) return command_line_verdict::rejected;
    print_startup_report(options, selection);
    return command_line_verdict::run;
}

// Meant for verdicts that end the process; run would also give 1, so the caller has to handle it
// first.
int exit_status_of(command_line_verdict verdict) { return verdict == command_line_verdict::done ? 0 : 1; }
