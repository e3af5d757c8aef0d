/*
 * Turns the program's arguments into a checked stream selection and a verdict on whether to run.
 * Parsing only records what was given and reports nothing; select_stream then judges the values,
 * prints the errors and looks up the rate and profile. accept_command_line ties the steps together
 * and answers help and version requests before any value is checked.
 */
#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adaptive_source.h"
#include "rate_tables.h"

namespace {

// atoi, except that numbers beyond the 32-bit range saturate instead of
// wrapping, so a huge value can never alias a supported rate.
int32_t to_int(const char* text) {
    // Text without digits gives 0 and anything after the number is ignored, so "48k" reads as 48.
    // With a 64-bit long, 4295015296 would wrap to 48000 if simply cast; here it becomes
    // 2147483647 and is refused as a rate.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

}  // namespace

// Skips arguments it does not know, and for a repeated option with a value the last one wins.
command_line parse_command_line(int argc, char** argv) {
    command_line options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // True whenever another argument follows, whatever it looks like: "-r --adaptive" takes
        // "--adaptive" as the rate, which reads as 0, and does not switch adaptive mode on.
        const bool has_value = i + 1 < argc;
        if (is(arg, "-r") && has_value) {
            options.rate = to_int(argv[++i]);
        } else if (is(arg, "-p") && has_value) {
            options.profile_index = to_int(argv[++i]);
        } else if (is(arg, "--pipe") && has_value) {
            // Points into argv and is not a copy, so argv must outlive the options.
            options.pipe_path = argv[++i];
        } else if (is(arg, "--minimal-log")) {
            options.minimal_log = true;
        } else if (is(arg, "--log-interval") && has_value) {
            options.log_interval_ms = to_int(argv[++i]);
        } else if (is(arg, "--adaptive")) {
            options.adaptive = true;
        } else if (is(arg, "--target-ms")) {
            // Missing or not a number reads as out of range, so it is refused.
            options.target_ms = has_value ? to_int(argv[++i]) : -1;
            // select_stream takes 0 to mean that the option was not given, so an explicit 0 has to
            // become -1 or it would pass silently as the profile's default.
            if (options.target_ms == 0) options.target_ms = -1;
        } else if ((is(arg, "--help") || is(arg, "-h")) && options.request == command_line_request::run) {
            // Replaces only the run request, so the first of help and version on the line decides.
            options.request = command_line_request::help;
        } else if (is(arg, "--version") && options.request == command_line_request::run) {
            options.request = command_line_request::version;
        }
    }
    return options;
}

namespace {

// Shared by the error path on stderr and the help on stdout, so both show the same option list.
void write_usage(std::FILE* out, const char* program) {
    std::fprintf(out, "Usage: %s -r <rate> -p <profile> --pipe <path> [options]\n", program);
    std::fputs("Required:\n"
               "  -r <rate>         : 44100, 48000, 88200, 96000\n"
               "  -p <profile>      : 0-4 (Lowest, Low, Normal, High, Highest)\n"
               "  --pipe <path>     : Path to the named pipe for audio input\n"
               "Optional:\n"
               "  --minimal-log     : Switch to a simple, single-line status summary.\n"
               "  --log-interval <ms>: Set summary update frequency (default: 100ms).\n"
               "  --adaptive        : Follow a live writer's clock by resampling (not bit-exact).\n"
               "  --target-ms <ms>  : With --adaptive, the pipe fill to hold, 5-500 ms (default: from the profile).\n",
               out);
}

}  // namespace

void print_usage(const char* program) { write_usage(stderr, program); }

void print_help(const char* program) {
    write_usage(stdout, program);
    std::fputs("  -h, --help        : Show this help and exit.\n"
               "  --version         : Show the version and exit.\n",
               stdout);
}

void print_version() { std::printf("brindlecast %s\n", BRINDLECAST_VERSION); }

// Writes to selection only after the last check has passed; on false it is untouched and the
// reason or the usage is already on stderr.
bool select_stream(const command_line& options, const char* program, stream_selection& selection) {
    // A rate of 0 covers both a missing number and text such as "-r abc". These cases get the
    // usage alone, without an error line.
    if (options.rate == 0 || options.profile_index < 0 || options.pipe_path == nullptr) {
        print_usage(program);
        return false;
    }
    const rate_config* config = find_rate_config(options.rate);
    if (config == nullptr) {
        std::fprintf(stderr, "Error: Sample rate %d is not supported.\n", options.rate);
        print_usage(program);
        return false;
    }
    // Together with the negative check above, this keeps the index into config->profiles within 0
    // to 4.
    if (options.profile_index > 4) {
        std::fprintf(stderr, "Error: Invalid profile index %d.\n", options.profile_index);
        print_usage(program);
        return false;
    }
    if (options.log_interval_ms < kMinLogIntervalMs || options.log_interval_ms > kMaxLogIntervalMs) {
        std::fprintf(stderr, "Error: Invalid log interval %d.\n", options.log_interval_ms);
        print_usage(program);
        return false;
    }
    // Tested before the range, so a bad target without --adaptive is told about the missing option
    // first.
    if (options.target_ms != 0 && !options.adaptive) {
        std::fprintf(stderr, "Error: --target-ms sets the adaptive target fill; it needs --adaptive.\n");
        print_usage(program);
        return false;
    }
    // The message quotes no value because -1 may stand for a missing, zero or non-numeric argument
    // that the user never typed as -1.
    if (options.target_ms < 0) {
        std::fprintf(stderr, "Error: --target-ms takes a number of milliseconds, %d to %d.\n", kMinTargetMs,
                     kMaxTargetMs);
        print_usage(program);
        return false;
    }
    // 0 is let through here as "not given"; adaptive_target_frames then derives the target from
    // the profile.
    if (options.target_ms != 0 && (options.target_ms < kMinTargetMs || options.target_ms > kMaxTargetMs)) {
        std::fprintf(stderr, "Error: Invalid target fill %d ms (--target-ms takes %d to %d).\n", options.target_ms,
                     kMinTargetMs, kMaxTargetMs);
        print_usage(program);
        return false;
    }
    selection.config = config;
    selection.profile = &config->profiles[options.profile_index];
    return true;
}

// Dereferences the selected config and profile, so it may only run after select_stream has
// returned true.
void print_startup_report(const command_line& options, const stream_selection& selection) {
    std::printf("--- Brindlecast ---\n");
    std::printf("Profile: %d, Rate: %d Hz, Latency: %s (%d-sample buffer)\n", options.profile_index,
                selection.config->rate, selection.profile->name, selection.profile->buffer_samples);
    std::printf("Config:  Feedback URB contains %d packet(s), expected interval %.1f ms.\n",
                selection.profile->feedback_packets, selection.profile->feedback_interval_ms);
    std::printf("Pipe:    Reading 24-bit stereo audio from %s\n", options.pipe_path);
    if (options.adaptive) {
        // The time shown is worked back from whole frames: 5 ms at 44100 Hz is 220.5, cut to 220
        // frames, and prints as 5.0 ms.
        const int32_t frames = adaptive_target_frames(*selection.config, *selection.profile, options.target_ms);
        std::printf("Adaptive: following the writer's clock, target fill %d frames (%.1f ms), not bit-exact\n",
                    frames, 1000.0 * frames / selection.config->rate);
    }
}

// Fills options for every verdict but selection only for run. Help and version win even when other
// options are invalid.
command_line_verdict accept_command_line(int argc, char** argv, command_line& options, stream_selection& selection) {
    options = parse_command_line(argc, argv);
    // With argc 0 there is no program name in argv[0], so a fixed one is used in the messages.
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

// For verdicts that end the program: done gives 0 and rejected gives 1. run would also give 1, so
// it should be handled before this is asked.
int exit_status_of(command_line_verdict verdict) { return verdict == command_line_verdict::done ? 0 : 1; }
