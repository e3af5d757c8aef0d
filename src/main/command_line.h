// Options, their checks, the usage text and the start-up report.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stream/sample_format.h"
#include "stream/stream_types.h"

// What the command line asks for besides a run: --help / -h or --version,
// whichever comes first. Either one ends the process with status 0 before
// anything is checked or opened.
enum class command_line_request { run, help, version };

struct command_line {
    int32_t rate = 0;            // 0: not given
    int32_t profile_index = -1;  // -1: not given
    const char* pipe_path = nullptr;
    bool pipewire = false;  // --pipewire: the frames come from a PipeWire node in place of a pipe
    bool wait = false;      // --wait: wait for the interface when it is absent, and again after an unplug
    bool minimal_log = false;
    int32_t log_interval_ms = 100;
    // The run ends by itself once the writer has closed the pipe (after audio
    // flowed) and everything read has been played.
    bool exit_at_end = false;
    bool adaptive = false;       // follow the writer's clock by resampling
    int32_t target_ms = 0;       // adaptive target fill; 0: from the profile, -1: given but not a number in range
    // --format: the sample format of a stream without a WAV header.
    sample_format format = sample_format::s24_3le;
    const char* format_text = nullptr;  // as given; nullptr: not given
    bool format_known = true;           // the text named one of the formats
    // --low-latency: the playback transfers, the pipe's capacity and the
    // adaptive fill follow the profile; the queue widens itself as needed.
    bool low_latency = false;
    command_line_request request = command_line_request::run;
};

inline constexpr int32_t kMinLogIntervalMs = 1;
inline constexpr int32_t kMaxLogIntervalMs = 60000;
inline constexpr int32_t kMinTargetMs = 5;
inline constexpr int32_t kMaxTargetMs = 500;

// Reads the arguments after the program name, left to right. Unknown words
// are skipped and numbers read as atoi reads them; when warnings is given,
// each argument skipped and each number with text after its digits gets one
// line there naming it.
command_line parse_command_line(int argc, char** argv, std::FILE* warnings = nullptr);

// The rows an accepted command line selects.
struct stream_selection {
    const rate_config* config = nullptr;
    const latency_profile* profile = nullptr;
    playback_layout layout{};  // the playback transfers a run starts with
};

// Checks the settings in order; on the first failure writes its error line (if
// it has one) and the usage text to standard error and returns false.
bool select_stream(const command_line& options, const char* program, stream_selection& selection);

// The usage text, listing every option, on standard error.
void print_usage(const char* program);
// --help: the same text on standard output.
void print_help(const char* program);
// The option words the command line knows (-h and --help each one).
int known_option_count();
const char* known_option_name(int index);
// --version: "brindlecast <version>" on standard output.
void print_version();
// "--pipe -": the audio comes from standard input.
bool reads_standard_input(const command_line& options);

void print_startup_report(const command_line& options, const stream_selection& selection);

enum class command_line_verdict {
    run,       // accepted; the start-up report has been printed
    done,      // help or version printed; the process ends with status 0
    rejected,  // error line and usage printed; the process ends with status 1
};

// The first stage of a run: reads and checks the arguments and, once they are
// accepted, prints the start-up report. Nothing has been opened or started
// when it returns anything but run.
command_line_verdict accept_command_line(int argc, char** argv, command_line& options, stream_selection& selection);

// The exit status of a command line that ends the process (done or rejected).
int exit_status_of(command_line_verdict verdict);
