// Runs the real brindlecast binary on the simulated device: a temporary
// directory with a named pipe, an optional writer of the counter stream, a
// stop by signal, a hard timeout, and everything the run left behind.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "counter_stream.h"
#include "paced_writer.h"
#include "trace_reader.h"
#include "wav_reader.h"

enum class pipe_writer {
    none,         // nobody opens the pipe for writing
    all_at_once,  // every frame in one write (the pipe is enlarged to hold them, up to the system's limit)
    continuous,   // blocks of block_bytes, each as soon as the pipe has room
    command,      // writer_command, run by /bin/sh (a real program writing the pipe)
    paced,        // a live writer on the computer's clock: a 1 kHz sine in paced_block_frames every paced_period_ms
};

struct e2e_options {
    // BRINDLECAST_SIM for the run; the harness appends trace= and capture=
    // paths in its directory (unless the flags below are off).
    std::string scenario;
    // Program arguments; "{pipe}" stands for the pipe's path. Empty: -r 48000
    // -p 2 --pipe {pipe} --minimal-log.
    std::vector<std::string> args;
    pipe_writer writer = pipe_writer::none;
    int64_t frames = 0;  // counter frames to write, 1..frames
    // pipe_writer::command: started once stdout contains write_after_text;
    // "{pipe}" stands for the pipe's path. Its output goes to the test's.
    std::string writer_command;
    // A command run by /bin/sh whose standard output is the program's
    // standard input (`CMD | brindlecast --pipe -`), started with the
    // program; its exit status is writer_exit_status.
    std::string stdin_command;
    // The program starts only once stdin_command's first bytes wait in the
    // pipe (as when a writer was quicker than the program's start-up).
    bool stdin_written_first = false;
    // Else the program's standard input opened from this path (`brindlecast
    // --pipe - < FILE`); empty: inherited.
    std::string stdin_file;
    // Sends stop_signal once the command has exited and the pipe is empty
    // (everything it wrote has been read by the program).
    bool stop_when_writer_done = false;
    int block_bytes = 4096;
    int block_pause_ms = 0;  // continuous: pause after each block (a writer slower than the stream)
    int pipe_bytes = 0;      // pipe capacity to ask for (0: the system's; all_at_once enlarges it anyway)
    // The first stale_bytes of the counter stream already wait in the pipe
    // when the program starts (as from a writer that was there before it):
    // stale audio it has to drain, never play. The writer goes on after them,
    // so a stale tail shorter than a frame is the start of the next frame.
    int stale_bytes = 0;
    // The writer starts once stdout contains this (after the program drained
    // the pipe); to have every frame waiting before warm-up, hold the
    // device's feedback invalid a little longer (feedback_invalid_until=).
    std::string write_after_text = "--- Playback active";
    // Sends stop_signal once stdout contains stop_after_text (empty: never);
    // the sim's signal_at= key stops a run at a simulated time instead.
    std::string stop_after_text;
    int stop_signal = SIGINT;
    int timeout_ms = 30000;  // then the program is killed and the run fails
    // Where the program's standard output goes. Captured: into result.out
    // as it comes. A file: read into result.out after the run. A pipe that
    // nobody reads: shrunk to one page and already full when the program
    // starts, so any write to it would block (result.out stays empty). Only
    // a captured output can drive write_after_text and stop_after_text; with
    // the others the writer starts at once.
    // A terminal nobody reads (unread_pty): the program's stdout is a pseudo
    // terminal whose master end is held open and never read, as a terminal
    // stopped with Ctrl+S or a stalled ssh session.
    // A terminal that is read (captured_pty): a pseudo terminal pty_columns
    // wide whose output is captured into result.out byte for byte (no line
    // end translation); once stdout contains resize_after_text it is made
    // resize_columns wide and the program gets SIGWINCH, as from a window
    // resized.
    enum class output { captured, file, unread_pipe, unread_pty, captured_pty } stdout_to = output::captured;
    int pty_columns = 100;
    std::string resize_after_text;
    int resize_columns = 0;
    // Captured output: the harness closes its read end once stdout contains
    // this text (empty: never), as `| head` or a `| tee` killed first would.
    std::string close_stdout_after_text;
    // The writer pauses once it has written pause_at_byte bytes (0: never)
    // for pause_ms; with reopen it closes the pipe first and opens it again
    // after the pause, as a new writer that goes on with the same stream
    // from the next frame boundary (a frame cut by the close is lost).
    int64_t pause_at_byte = 0;
    int pause_ms = 0;
    bool reopen = false;
    // Instead of after pause_ms, the paused writer goes on once stdout
    // contains resume_after_text resume_after_count times (a writer held
    // across an unplug until the interface streams again, say).
    std::string resume_after_text;
    int resume_after_count = 1;
    // Sends stop_signal this long after the writer has written every frame (-1: never).
    int stop_after_writer_done_ms = -1;
    // Sends stop_signal during start-up: the simulation's configuration
    // reaches the program through a named pipe that its libusb_init reads
    // (after the stop handler is installed); the signal is sent as soon as
    // the program has opened it, and the configuration written after it.
    bool signal_in_startup = false;
    // Sends stop_signal once the program has read this many bytes in all
    // (from /proc: every read call counts), 0: never.
    int64_t stop_after_read_bytes = 0;
    // Words run before the program, e.g. a valgrind command line; the
    // simulation is preloaded into whatever they run.
    std::vector<std::string> wrapper;
    bool want_trace = true;
    bool want_capture = true;
    // The writer notes (frames written so far, CLOCK_MONOTONIC ns) after every
    // write (the paced writer: in result.paced.stamps).
    bool stamp_writes = false;
    // pipe_writer::paced (starts as write_after_text says; at 48000 Hz 480
    // frames every 10 ms is the computer's clock at the stream's rate).
    int paced_block_frames = 480;
    double paced_period_ms = 10.0;
    int paced_rate = 48000;
    paced_shape paced_how;  // lateness pattern, blocking writes, a stall
    // Each time one more copy of one of these texts is in stdout, the
    // scheduling policy of every thread of the program is read from /proc.
    std::vector<std::string> sample_threads_after;
};

struct thread_policy {
    int tid;
    std::string name;
    int policy;  // SCHED_OTHER, SCHED_FIFO, ...
};

struct thread_sample {
    std::string after_text;  // of sample_threads_after
    std::vector<thread_policy> threads;
};

struct write_stamp {
    int64_t frames;  // counter frames 1..frames are wholly in the pipe
    int64_t ns;      // CLOCK_MONOTONIC when the write returned
};

struct e2e_result {
    bool started = false;
    // Why the harness could not start the run (empty: it started, or failed
    // before it had a reason to give). A terminal the run asks for that
    // cannot be made (no /dev/pts in a chroot) is "no pseudo-terminal: ...".
    std::string not_started_why;
    int pid = 0;  // of the program
    bool timed_out = false;
    bool exited = false;
    int exit_status = -1;
    int term_signal = 0;
    std::string out;
    std::string err;      // standard error without the simulation's lines
    std::string sim_err;  // the "[sim] " lines, prefix kept
    std::vector<trace_event> trace;
    wav_capture capture;
    int64_t frames_written = 0;
    int pipe_capacity = 0;  // of the pipe when the writer started (0: no writer), as the program sized it
    std::vector<write_stamp> write_stamps;  // stamp_writes
    int writer_exit_status = -1;  // pipe_writer::command: the command's exit status (-1: none or killed)
    std::string pipe_path;
    // The file status flags of the program's standard output (the open file
    // description it shares with whoever started it), read from /proc once
    // streaming had begun (-1: not read).
    int stdout_status_flags = -1;
    paced_writer_stats paced;  // pipe_writer::paced
    // sample_threads_after: one sample per copy of a text, in order.
    std::vector<thread_sample> thread_samples;

    // The summary line that starts with "[sim] " + prefix ("" when none).
    std::string sim_line(const std::string& prefix) const;
};

e2e_result run_brindlecast(const e2e_options& options);

// The full path of the simulated device the runs preload.
std::string simulated_device_path();

// One string for a failing assertion: status, and the outputs' tails.
std::string describe(const e2e_result& result);

// The run asked for a terminal and none could be made here: the reason,
// for a skip (empty otherwise, a failure to start being the test's to fail).
std::string no_pseudo_terminal(const e2e_result& result);

// Skips the test when its run could not have a terminal here.
#define SKIP_WITHOUT_PSEUDO_TERMINAL(result)                                   \
    do {                                                                       \
        const std::string no_terminal_why = no_pseudo_terminal(result);        \
        if (!no_terminal_why.empty()) GTEST_SKIP() << no_terminal_why;         \
    } while (false)
