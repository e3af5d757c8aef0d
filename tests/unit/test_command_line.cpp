// The command line as the user meets it: argument vector in, exact standard
// output, exact standard error and whether the run goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.h"
#include "stream/rate_tables.h"

namespace {

// The usage text is kept here word for word, so any change of wording, spacing or default in the
// program's usage must be repeated here. It has to stay above kHelp and kCases: namespace-scope
// objects of one source file are initialised in the order they are written, and both copy this
// string while the program starts.
const std::string kUsage =
    "Usage: brindlecast -r <rate> -p <profile> --pipe <path> [options]\n"
    "Required:\n"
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
    "  --version         : Show the version and exit.\n";

// Builds the report expected on standard output for an accepted run that reads a pipe. The caller
// gives the numbers as literals instead of looking them up in the rate tables, so a changed table
// entry shows up as a failing row. The interval comes in as text, which keeps its one decimal:
// "2.0", where std::to_string on a double would give "2.000000". The path is the name to display,
// so the row for "-" passes "standard input".
std::string report(int profile, int rate, const char* name, int samples, int packets, const char* interval,
                   const char* path) {
    // Adjacent literals are joined before any + is applied, so each + has a std::string on one
    // side. With 2, 48000, "Normal" and 128, the second line reads "Profile: 2, Rate: 48000 Hz,
    // Latency: Normal (128-sample buffer)".
    return "--- Brindlecast ---\n"
           "Profile: " + std::to_string(profile) + ", Rate: " + std::to_string(rate) + " Hz, Latency: " + name +
           " (" + std::to_string(samples) + "-sample buffer)\n"
           "Config:  Feedback URB contains " + std::to_string(packets) + " packet(s), expected interval " +
           interval + " ms.\n"
           "Pipe:    Reading 24-bit stereo audio from " + path + "\n";
}

// The same report for a run that takes its frames from the PipeWire node.
std::string pipewire_report(int profile, int rate, const char* name, int samples, int packets, const char* interval) {
    // Starting from the pipe report keeps the first three lines in one place. The empty path
    // doesn't matter, since the line that holds it is cut off next.
    std::string text = report(profile, rate, name, samples, packets, interval, "");
    // Erases from the label to the end of the text. The label, with its four spaces, must match
    // the one in report(): if it were not found, erase would get npos and throw std::out_of_range,
    // and as kCases calls this during start-up, the program would end before any test ran.
    text.erase(text.find("Pipe:    "));
    return text + "Input:   PipeWire node \"brindlecast\", 24-bit stereo, driven by the interface's clock\n";
}

// Expected after the whole report when --wait is given, with a pipe as well as with the PipeWire
// node.
const std::string kWaitLine = "Wait:    for the interface when it is absent, and again after an unplug\n";
// Expected ahead of the usage when both sources are given. One row pairs it with a rate of 1,
// which shows that this conflict is reported before the rate is checked.
const std::string kBothSources = "Error: --pipe and --pipewire cannot be used together; give one of them.\n";

// The run goes on. Rows with this verdict expect the report on standard output and nothing but
// warnings, if even those, on standard error.
constexpr command_line_verdict kRun = command_line_verdict::run;
// The run stops on an error. Rows with this verdict expect an empty standard output and a standard
// error that ends with the usage. A rate read as 0 or a negative profile gets the usage with no
// "Error:" line, just as if the option had not been given, while a rate of -5 is named in an
// error.
constexpr command_line_verdict kRejected = command_line_verdict::rejected;
// The run stops because help or version was asked for. The answer goes to standard output, and a
// full or faulty set of other options makes no difference to it.
constexpr command_line_verdict kDone = command_line_verdict::done;

// --help shows the usage an error shows, on standard output.
const std::string kHelp = kUsage;
// Built from the macro, so a new version number needs no edit here. The std::string on the left is
// what makes + append; two literals could not be added.
const std::string kVersion = std::string("brindlecast ") + BRINDLECAST_VERSION + "\n";

// Everything one call of accept_command_line leaves behind, gathered so that the table can compare
// the printed text and the settings tests can look at the parsed values.
struct stage_result {
    command_line_verdict verdict;
    std::string out;
    std::string err;
    command_line options;
    // The settings tests compare its pointers with addresses inside g_rate_configs, so it is
    // expected to refer to the table's own entries, not to copies.
    stream_selection selection;
};

// Runs the whole stage on the given words, as main would with a real argument vector. The words
// are taken by value because the function adds to them and hands out writable pointers into them.
// They end with this function, so a test that needs the path behind options.pipe_path keeps its
// own storage and calls parse_command_line, as the last test does.
stage_result run_stage(std::vector<std::string> words) {
    // The program name takes argv[0], so rows list just what a user types after it. This must come
    // before the pointers are collected: inserting moves the strings, and pointers taken earlier
    // would no longer be valid.
    words.insert(words.begin(), "brindlecast");
    std::vector<char*> argv;
    // The loop variable has to be a reference. With a copy, each pointer would lead to a string
    // that is gone by the next turn of the loop.
    for (std::string& w : words) argv.push_back(w.data());
    // Matches what main receives, where argv[argc] is null. The count passed below comes from
    // words, so this entry is not counted: {"--help"} gives an argc of 2 and three pointers.
    argv.push_back(nullptr);
    stage_result r{};
    // Capture starts right before the call and ends right after it, so text from elsewhere can't
    // get into an exact comparison. The two streams are captured apart, which means the order of a
    // warning relative to the report is not tested.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.verdict = accept_command_line(static_cast<int>(words.size()), argv.data(), r.options, r.selection);
    // Text may still sit in the stdio buffers when the call returns; it is pushed out before the
    // captured output is collected.
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// One command line with the full outcome expected for it.
struct case_row {
    // Tells a reader of the table what the row is about. It is not compared with anything, and the
    // test's name comes from the row's index.
    const char* what;
    // The words after the program name, one string per word as a shell would pass them. Blanks
    // inside a word are kept, so "48000 " tests a trailing blank.
    std::vector<std::string> args;
    command_line_verdict verdict;
    std::string out;
    // Warnings come first, in the order of the words that caused them, then at most one error,
    // then the usage if the run is rejected.
    std::string err;
};

class CommandLine : public testing::TestWithParam<case_row> {};

// Uses EXPECT throughout, so a failing row shows a wrong verdict and both texts in one go.
TEST_P(CommandLine, PrintsExactlyWhatTheUserSees) {
    const case_row& c = GetParam();
    const stage_result r = run_stage(c.args);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The rows also fix which complaint wins: both sources, then rate, then profile, then log
// interval. Numbers out of range must saturate: 4295015296 is 2^32 + 48000, so cutting it to 32
// bits would yield a valid 48000, and the row expects 2147483647 and a rejection. Target fills are
// whole frames, rounded down: 5 ms at 44100 Hz is 220.5 frames and prints as 220. An option that
// takes a value swallows the next word whatever it looks like, so "--pipe --help" names a path and
// shows no help.
const case_row kCases[] = {
    {"no arguments", {}, kRejected, "", kUsage},
    {"missing pipe", {"-r", "44100", "-p", "0"}, kRejected, "", kUsage},
    {"rate not given", {"-p", "0", "--pipe", "/p"}, kRejected, "", kUsage},
    {"profile not given", {"-r", "48000", "--pipe", "/p"}, kRejected, "", kUsage},
    {"profile above 4", {"-r", "44100", "-p", "5", "--pipe", "/p"}, kRejected, "",
     "Error: Invalid profile index 5.\n" + kUsage},
    {"bad rate wins over bad profile", {"-r", "44000", "-p", "9", "--pipe", "/p"}, kRejected, "",
     "Error: Sample rate 44000 is not supported.\n" + kUsage},
    {"negative rate reaches the rate check", {"-r", "-5", "-p", "0", "--pipe", "/p"}, kRejected, "",
     "Error: Sample rate -5 is not supported.\n" + kUsage},
    {"negative profile", {"-r", "48000", "-p", "-1", "--pipe", "/p"}, kRejected, "", kUsage},
    {"rate one off", {"-r", "44101", "-p", "0", "--pipe", "/p"}, kRejected, "",
     "Error: Sample rate 44101 is not supported.\n" + kUsage},
    {"rate abc is 0", {"-r", "abc", "-p", "0", "--pipe", "/p"}, kRejected, "",
     "Warning: -r value 'abc' is not a number; read as 0.\n" + kUsage},
    {"huge rate saturates instead of wrapping onto 48000", {"-r", "4295015296", "-p", "0", "--pipe", "/p"}, kRejected,
     "", "Warning: -r value '4295015296' is out of range; read as 2147483647.\n"
         "Error: Sample rate 2147483647 is not supported.\n" + kUsage},
    {"huge negative profile saturates", {"-r", "48000", "-p", "-99999999999", "--pipe", "/p"}, kRejected, "",
     "Warning: -p value '-99999999999' is out of range; read as -2147483648.\n" + kUsage},
    {"rate with trailing text", {"-r", "48000xyz", "-p", "1", "--pipe", "/p"}, kRun,
     report(1, 48000, "Low", 64, 1, "2.0", "/p"), "Warning: -r value '48000xyz' is not a whole number; read as 48000.\n"},
    {"fractional rate is cut at the point", {"-r", "48000.5", "-p", "1", "--pipe", "/p"}, kRun,
     report(1, 48000, "Low", 64, 1, "2.0", "/p"), "Warning: -r value '48000.5' is not a whole number; read as 48000.\n"},
    {"trailing blank is trailing text", {"-r", "48000 ", "-p", "1", "--pipe", "/p"}, kRun,
     report(1, 48000, "Low", 64, 1, "2.0", "/p"), "Warning: -r value '48000 ' is not a whole number; read as 48000.\n"},
    {"log interval with a unit", {"-r", "48000", "-p", "1", "--pipe", "/p", "--log-interval", "10ms"}, kRun,
     report(1, 48000, "Low", 64, 1, "2.0", "/p"),
     "Warning: --log-interval value '10ms' is not a whole number; read as 10.\n"},
    {"empty rate is 0", {"-r", "", "-p", "1", "--pipe", "/p"}, kRejected, "",
     "Warning: -r value '' is not a number; read as 0.\n" + kUsage},
    {"leading blanks and sign", {"-r", "  +96000", "-p", "4", "--pipe", "/p"}, kRun,
     report(4, 96000, "Highest", 1024, 5, "5.0", "/p"), ""},
    {"profile abc is 0", {"-r", "88200", "-p", "abc", "--pipe", "/p"}, kRun,
     report(0, 88200, "Lowest", 98, 1, "1.0", "/p"), "Warning: -p value 'abc' is not a number; read as 0.\n"},
    {"rate as last argument is ignored", {"-p", "0", "--pipe", "/p", "-r"}, kRejected, "",
     "Warning: ignoring '-r' at the end: it needs a value.\n" + kUsage},
    {"pipe as last argument is ignored", {"-r", "48000", "-p", "0", "--pipe"}, kRejected, "",
     "Warning: ignoring '--pipe' at the end: it needs a value.\n" + kUsage},
    {"last -r value option keeps the earlier rate", {"-r", "48000", "-p", "2", "--pipe", "/p", "-r"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p"), "Warning: ignoring '-r' at the end: it needs a value.\n"},
    {"repeated rate: last wins", {"-r", "44100", "-r", "96000", "-p", "3", "--pipe", "/p"}, kRun,
     report(3, 96000, "High", 512, 5, "5.0", "/p"), ""},
    {"standard input and the end of the file", {"-r", "48000", "-p", "0", "--exit-at-end", "--pipe", "-"}, kRun,
     report(0, 48000, "Lowest", 48, 1, "1.0", "standard input"), ""},
    {"value taken verbatim", {"-r", "48000", "-p", "0", "--pipe", "--minimal-log"}, kRun,
     report(0, 48000, "Lowest", 48, 1, "1.0", "--minimal-log"), ""},
    {"ignored words and joined forms", {"-v", "-r44100", "-r", "44100", "stray", "-p", "2", "--pipe=x", "--pipe",
     "/tmp/a b"}, kRun, report(2, 44100, "Normal", 128, 2, "2.0", "/tmp/a b"),
     "Warning: ignoring unknown argument '-v'.\n"
     "Warning: ignoring '-r44100': write the option and its value as two words (-r 44100).\n"
     "Warning: ignoring unknown argument 'stray'.\n"
     "Warning: ignoring '--pipe=x': write the option and its value as two words (--pipe x).\n"},
    {"joined forms alone leave the options unset", {"-r48000", "-p2", "--pipe=/p", "--log-interval=250"}, kRejected,
     "",
     "Warning: ignoring '-r48000': write the option and its value as two words (-r 48000).\n"
     "Warning: ignoring '-p2': write the option and its value as two words (-p 2).\n"
     "Warning: ignoring '--pipe=/p': write the option and its value as two words (--pipe /p).\n"
     "Warning: ignoring '--log-interval=250': write the option and its value as two words (--log-interval 250).\n" +
         kUsage},
    {"words that only start like an option are unknown", {"-pipe", "--pipes", "--pipe=", "-r", "48000", "-p", "0",
     "--pipe", "/p"}, kRun, report(0, 48000, "Lowest", 48, 1, "1.0", "/p"),
     "Warning: ignoring unknown argument '-pipe'.\n"
     "Warning: ignoring unknown argument '--pipes'.\n"
     "Warning: ignoring unknown argument '--pipe='.\n"},
    {"44100 Lowest exception", {"-r", "44100", "-p", "0", "--pipe", "/p"}, kRun,
     report(0, 44100, "Lowest", 49, 1, "2.0", "/p"), ""},
    {"48000 Normal", {"-r", "48000", "-p", "2", "--pipe", "/p"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p"), ""},
    {"log interval 0", {"-r", "48000", "-p", "2", "--pipe", "/p", "--log-interval", "0"}, kRejected, "",
     "Error: Invalid log interval 0.\n" + kUsage},
    {"log interval negative", {"-r", "48000", "-p", "2", "--pipe", "/p", "--log-interval", "-1"}, kRejected, "",
     "Error: Invalid log interval -1.\n" + kUsage},
    {"log interval above a minute", {"-r", "48000", "-p", "2", "--pipe", "/p", "--log-interval", "60001"}, kRejected,
     "", "Error: Invalid log interval 60001.\n" + kUsage},
    {"profile error before log interval error", {"-r", "48000", "-p", "7", "--pipe", "/p", "--log-interval", "0"},
     kRejected, "", "Error: Invalid profile index 7.\n" + kUsage},
    {"pipewire in place of a pipe", {"-r", "48000", "-p", "2", "--pipewire"}, kRun,
     pipewire_report(2, 48000, "Normal", 128, 2, "2.0"), ""},
    {"pipewire and wait, any order", {"--wait", "--pipewire", "-p", "0", "-r", "96000"}, kRun,
     pipewire_report(0, 96000, "Lowest", 96, 1, "1.0") + kWaitLine, ""},
    {"wait with a pipe", {"-r", "48000", "-p", "2", "--pipe", "/p", "--wait"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p") + kWaitLine, ""},
    {"pipe and pipewire together", {"-r", "48000", "-p", "2", "--pipe", "/p", "--pipewire"}, kRejected, "",
     kBothSources + kUsage},
    {"both sources is named before a bad rate", {"--pipewire", "-r", "1", "-p", "2", "--pipe", "/p"}, kRejected, "",
     kBothSources + kUsage},
    {"pipewire without a rate", {"-p", "2", "--pipewire"}, kRejected, "", kUsage},
    {"wait is no source", {"-r", "48000", "-p", "2", "--wait"}, kRejected, "", kUsage},
    {"pipewire takes no value: the next word is read on its own", {"-r", "48000", "--pipewire", "/p", "-p", "1"}, kRun,
     pipewire_report(1, 48000, "Low", 64, 1, "2.0"), "Warning: ignoring unknown argument '/p'.\n"},
    {"bad rate with pipewire", {"-r", "44000", "-p", "2", "--pipewire"}, kRejected, "",
     "Error: Sample rate 44000 is not supported.\n" + kUsage},
    {"adaptive, target from the profile", {"-r", "48000", "-p", "2", "--pipe", "/p", "--adaptive"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p") +
         "Adaptive: following the writer's clock, target fill 3072 frames (64.0 ms), not bit-exact\n",
     ""},
    {"adaptive, Lowest: three transfers", {"-r", "44100", "-p", "0", "--pipe", "/p", "--adaptive"}, kRun,
     report(0, 44100, "Lowest", 49, 1, "2.0", "/p") +
         "Adaptive: following the writer's clock, target fill 660 frames (15.0 ms), not bit-exact\n",
     ""},
    {"adaptive, target in ms", {"-r", "96000", "-p", "0", "--pipe", "/p", "--target-ms", "20", "--adaptive"}, kRun,
     report(0, 96000, "Lowest", 96, 1, "1.0", "/p") +
         "Adaptive: following the writer's clock, target fill 1920 frames (20.0 ms), not bit-exact\n",
     ""},
    {"adaptive, target at both ends", {"-r", "44100", "-p", "1", "--pipe", "/p", "--adaptive", "--target-ms", "5"},
     kRun, report(1, 44100, "Low", 64, 1, "2.0", "/p") +
               "Adaptive: following the writer's clock, target fill 220 frames (5.0 ms), not bit-exact\n",
     ""},
    {"low latency, Lowest", {"-r", "48000", "-p", "0", "--pipe", "/p", "--low-latency"}, kRun,
     report(0, 48000, "Lowest", 48, 1, "1.0", "/p") +
         "Transfers: 4 of 8 packets (1.0 ms) in flight, widening to at most 20 as needed, latency 4.5 ms\n",
     ""},
    {"low latency, High, adaptive: a quarter of the pipe", {"-r", "96000", "-p", "3", "--pipe", "/p", "--adaptive", "--low-latency"},
     kRun,
     report(3, 96000, "High", 512, 5, "5.0", "/p") +
         "Transfers: 4 of 24 packets (3.0 ms) in flight, widening to at most 6 as needed, latency 11.5 ms\n"
         "Adaptive: following the writer's clock, target fill 3072 frames (32.0 ms), not bit-exact\n",
     ""},
    {"adaptive with pipewire", {"-r", "48000", "-p", "2", "--pipewire", "--adaptive"}, kRejected, "",
     "Error: --adaptive follows a pipe's writer; the PipeWire node needs none.\n" + kUsage},
    {"target without adaptive", {"-r", "48000", "-p", "2", "--pipe", "/p", "--target-ms", "50"}, kRejected, "",
     "Error: --target-ms sets the adaptive target fill; it needs --adaptive.\n" + kUsage},
    {"target below 5 ms", {"-r", "48000", "-p", "2", "--pipe", "/p", "--adaptive", "--target-ms", "4"}, kRejected, "",
     "Error: Invalid target fill 4 ms (--target-ms takes 5 to 500).\n" + kUsage},
    {"target above 500 ms", {"-r", "48000", "-p", "2", "--pipe", "/p", "--adaptive", "--target-ms", "501"}, kRejected,
     "", "Error: Invalid target fill 501 ms (--target-ms takes 5 to 500).\n" + kUsage},
    {"target not a number", {"-r", "48000", "-p", "2", "--pipe", "/p", "--adaptive", "--target-ms", "abc"}, kRejected,
     "", "Warning: --target-ms value 'abc' is not a number; read as 0.\n"
         "Error: --target-ms takes a number of milliseconds, 5 to 500.\n" + kUsage},
    // As every value option: at the end it is ignored, and the target comes from the profile.
    {"target with no value", {"-r", "48000", "-p", "2", "--pipe", "/p", "--adaptive", "--target-ms"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p") +
         "Adaptive: following the writer's clock, target fill 3072 frames (64.0 ms), not bit-exact\n",
     "Warning: ignoring '--target-ms' at the end: it needs a value.\n"},
    // --format: ALSA's names in any case; the report names a format other than the default.
    {"format S24_LE, lower case", {"-r", "48000", "-p", "2", "--pipe", "/p", "--format", "s24_le"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p").substr(0, report(2, 48000, "Normal", 128, 2, "2.0", "/p").rfind("Pipe:")) +
         "Pipe:    Reading S24_LE stereo audio from /p, converted to 24-bit\n",
     ""},
    {"format S24_3LE is the default's report", {"-r", "48000", "-p", "2", "--pipe", "/p", "--format", "S24_3le"}, kRun,
     report(2, 48000, "Normal", 128, 2, "2.0", "/p"), ""},
    {"format unknown", {"-r", "48000", "-p", "2", "--pipe", "/p", "--format", "S24"}, kRejected, "",
     "Error: Unknown sample format 'S24' (--format takes S24_3LE, S24_LE, S16_LE, S32_LE or FLOAT_LE).\n" + kUsage},
    {"format with pipewire", {"-r", "48000", "-p", "2", "--pipewire", "--format", "S16_LE"}, kRejected, "",
     "Error: --format is the pipe's sample format; the PipeWire node needs none.\n" + kUsage},
    {"help alone", {"--help"}, kDone, kHelp, ""},
    {"short help", {"-h"}, kDone, kHelp, ""},
    {"help wins over a full command line", {"-r", "48000", "-p", "2", "--pipe", "/p", "--help"}, kDone, kHelp, ""},
    {"help wins over a rejected rate", {"-r", "44000", "-p", "9", "--pipe", "/p", "-h"}, kDone, kHelp, ""},
    {"version alone", {"--version"}, kDone, kVersion, ""},
    {"version wins over a missing pipe", {"-r", "48000", "--version", "-p", "0"}, kDone, kVersion, ""},
    {"first of help and version wins", {"--version", "--help"}, kDone, kVersion, ""},
    {"first of help and version wins, help first", {"-h", "--version"}, kDone, kHelp, ""},
    {"pipe value --help is a path", {"-r", "48000", "-p", "0", "--pipe", "--help"}, kRun,
     report(0, 48000, "Lowest", 48, 1, "1.0", "--help"), ""},
    {"pipe value -h is a path", {"-r", "48000", "-p", "0", "--pipe", "-h"}, kRun,
     report(0, 48000, "Lowest", 48, 1, "1.0", "-h"), ""},
    {"rate value --version is rate 0", {"-r", "--version", "-p", "0", "--pipe", "/p"}, kRejected, "",
     "Warning: -r value '--version' is not a number; read as 0.\n" + kUsage},
    {"log interval value --help is 0", {"-r", "48000", "-p", "0", "--pipe", "/p", "--log-interval", "--help"},
     kRejected, "",
     "Warning: --log-interval value '--help' is not a number; read as 0.\n"
     "Error: Invalid log interval 0.\n" + kUsage},
    {"profile value -h converts to 0", {"-r", "96000", "-p", "-h", "--pipe", "/p"}, kRun,
     report(0, 96000, "Lowest", 96, 1, "1.0", "/p"), "Warning: -p value '-h' is not a number; read as 0.\n"},
    {"case matters", {"--HELP", "-H", "--Version", "-r", "48000", "-p", "0", "--pipe", "/p"}, kRun,
     report(0, 48000, "Lowest", 48, 1, "1.0", "/p"),
     "Warning: ignoring unknown argument '--HELP'.\n"
     "Warning: ignoring unknown argument '-H'.\n"
     "Warning: ignoring unknown argument '--Version'.\n"},
    {"joined or abbreviated forms are ignored", {"--help=1", "--vers", "-hv", "-r", "48000", "-p", "0", "--pipe",
     "/p"}, kRun, report(0, 48000, "Lowest", 48, 1, "1.0", "/p"),
     "Warning: ignoring unknown argument '--help=1'.\n"
     "Warning: ignoring unknown argument '--vers'.\n"
     "Warning: ignoring unknown argument '-hv'.\n"},
    {"warnings come before the help text", {"-x", "--help"}, kDone, kHelp,
     "Warning: ignoring unknown argument '-x'.\n"},
};

// Makes one test of each row, so a failing row doesn't stop the ones after it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<case_row>& info) {
                             // Test names may hold just letters, digits and underscores and must
                             // be unique, which rules out the descriptions with their blanks. "no
                             // arguments" becomes case_0 and "missing pipe" case_1; a row put in
                             // the middle renames all those below it, so new rows at the end keep
                             // the names stable.
                             return "case_" + std::to_string(info.index);
                         });

// An option the usage leaves out is one a user who got the command line
// wrong never learns of: the usage shown on an error names every word the
// command line takes.
TEST(CommandLineUsage, ShownOnAnErrorItNamesEveryOption) {
    // The unsupported rate 44000 is there to get the usage printed on standard error.
    const stage_result r = run_stage({"-r", "44000", "-p", "2", "--pipe", "/p"});
    // Without a rejection there would be no usage to search, and each option would be reported as
    // missing from it.
    ASSERT_EQ(r.verdict, kRejected);
    // With a count of 0 the loop below would check nothing and the test would pass.
    ASSERT_GT(known_option_count(), 0);
    // The names come from the program's own list, so an option added there is checked here with no
    // edit to this test.
    for (int i = 0; i < known_option_count(); ++i) {
        // At the start of an option's line, or after another name of it ("-h, --help"),
        // and followed by its value or the separator, not by more of a longer word.
        const std::string word = known_option_name(i);
        bool listed = false;
        // For "--pipe" the match is "\n  --pipe ". The line of "--pipewire" doesn't count, because
        // a "w" follows, nor does "In place of --pipe:", because of what stands on either side.
        // "-h" is found with a comma after it and "--help" with a comma and a blank before it.
        for (const char* before : {"\n  ", ", "})
            for (const char* after : {" ", ","}) listed = listed || r.err.find(before + word + after) != std::string::npos;
        // An EXPECT inside the loop names all the missing options in one run.
        EXPECT_TRUE(listed) << word << " is not in the usage:\n" << r.err;
    }
}

// Checks the values that the printed report doesn't show: the log settings and the table entries
// chosen.
TEST(CommandLineSettings, MonitorOptionsAndDefaults) {
    stage_result r = run_stage({"-r", "48000", "-p", "2", "--pipe", "/p"});
    ASSERT_EQ(r.verdict, kRun);
    EXPECT_FALSE(r.options.minimal_log);
    // The default has to agree with the "default: 100ms" in the usage.
    EXPECT_EQ(r.options.log_interval_ms, 100);
    // Compares addresses. Entry 1 must be the one for 48000 Hz, so a rate placed ahead of it in
    // the table would break this line.
    EXPECT_EQ(r.selection.config, &g_rate_configs[1]);
    // The number given with -p is used directly as the index into the profiles of the chosen rate.
    EXPECT_EQ(r.selection.profile, &g_rate_configs[1].profiles[2]);

    // --minimal-log stands first to show that it takes no value: if it took the next word, -r
    // would be lost and the run rejected.
    r = run_stage({"--minimal-log", "-r", "48000", "-p", "2", "--pipe", "/p", "--log-interval", "250"});
    ASSERT_EQ(r.verdict, kRun);
    EXPECT_TRUE(r.options.minimal_log);
    EXPECT_EQ(r.options.log_interval_ms, 250);

    // 60000 is the largest interval accepted; the table covers 60001 as the first one refused. The
    // second --log-interval has no value after it, so it is ignored and must leave the earlier
    // number alone.
    r = run_stage({"-r", "48000", "-p", "2", "--pipe", "/p", "--log-interval", "60000", "--log-interval"});
    ASSERT_EQ(r.verdict, kRun);
    EXPECT_EQ(r.options.log_interval_ms, 60000);
}

// Each flag is checked both unset and set, so a flag stuck at one value fails in one half of the
// test.
TEST(CommandLineSettings, SourceAndWaitFlags) {
    stage_result r = run_stage({"-r", "48000", "-p", "2", "--pipe", "/p"});
    ASSERT_EQ(r.verdict, kRun);
    EXPECT_FALSE(r.options.pipewire);
    EXPECT_FALSE(r.options.wait);
    r = run_stage({"-r", "48000", "-p", "2", "--pipewire", "--wait"});
    ASSERT_EQ(r.verdict, kRun);
    EXPECT_TRUE(r.options.pipewire);
    EXPECT_TRUE(r.options.wait);
    // With the PipeWire node there is no path, and a null pointer stands for that, not an empty
    // string.
    EXPECT_EQ(r.options.pipe_path, nullptr);
}

// Since the options hold the caller's pointer, the argument's storage has to live as long as the
// options are used. With main's argv that is the whole run.
TEST(CommandLineSettings, PipePathIsTheArgumentItselfNotACopy) {
    std::string path = "/tmp/fifo";
    // The vector ends without a null entry, so parsing has to stop at the count of 3. The casts
    // are there because argv holds char* and literals are const; nothing may write through those
    // two pointers.
    std::vector<char*> argv = {const_cast<char*>("brindlecast"), const_cast<char*>("--pipe"), path.data()};
    // Calls the parser alone. Without a rate and a profile, accept_command_line would reject this
    // command line.
    const command_line options = parse_command_line(3, argv.data());
    // EXPECT_EQ on char pointers compares addresses, which is the point here; EXPECT_STREQ would
    // pass for a copy too.
    EXPECT_EQ(options.pipe_path, path.data());
}

}  // namespace
