#include "sources/pipe_frames.h"

#include "sources/wav_header.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "stream/writer_clock.h"

namespace {

constexpr int32_t kFillLooksPerSecond = 10;

// After bytes_in_dest bytes of the writer's stream have been laid down at
// dest (held bytes first), keeps the trailing incomplete frame for next time
// and returns the number of whole frames.
int keep_incomplete_tail(stream_state& state, const uint8_t* dest, uint32_t bytes_in_dest) {
    const uint32_t whole = bytes_in_dest / kPipeFrameBytes;
    const uint32_t tail = bytes_in_dest % kPipeFrameBytes;
    std::memcpy(state.input.partial_frame, dest + whole * kPipeFrameBytes, tail);
    state.input.partial_frame_bytes = tail;
    return static_cast<int>(whole);
}

// Every writer has gone: what it left of a frame is a truncated frame (a new
// writer starts a stream of its own, on a frame boundary, and those bytes
// must not become the start of its first frame), and what comes next is the
// start of a new stream.
void note_end_of_file(stream_state& state) {
    state.input.partial_frame_bytes = 0;
    state.input.stream_head_bytes = 0;
    state.input.at_stream_start = true;
    if (state.frames_played > 0 || state.settings.reads_stdin) state.source_ended = true;
}

// A writer's stream the device cannot play (its message is out). Standard
// input has no other writer to come: the run ends as a failure. On a named
// pipe only that writer's stream ends: the rest of it is skipped until the
// writer closes the pipe, and the next writer starts a stream of its own.
void refuse_stream(stream_state& state) {
    state.input.stream_head_bytes = 0;
    if (state.settings.reads_stdin) {
        end_run_on_failure(state);
        return;
    }
    post_message(state.messages, 2, "Its stream is skipped; the next writer to open the pipe is played.\n");
    state.input.skipping_stream = true;
}

// Reads and throws away the refused stream, a bounded amount per call (dest,
// room for `bytes`, as scratch); true once its writer has closed the pipe.
bool skip_refused_stream(stream_state& state, uint8_t* dest, size_t bytes) {
    constexpr int kSkipReads = 16;
    for (int i = 0; i < kSkipReads; ++i) {
        const ssize_t got = read(state.input.fifo_fd, dest, bytes);
        if (got > 0) continue;
        if (got < 0) return false;
        state.input.skipping_stream = false;
        note_end_of_file(state);
        return true;
    }
    return false;
}

// The first bytes of a writer's stream. A WAV header ("RIFF") is read to its
// end and checked against the device's format; any other start is audio, and
// its four bytes become the start of the first frame. Reads no further than
// the header reaches, so the audio after it is read as frames. True once the
// stream's frames may be read.
bool take_stream_head(stream_state& state) {
    for (;;) {
        size_t want = sizeof kWavMagic - state.input.stream_head_bytes;
        if (state.input.stream_head_bytes >= sizeof kWavMagic) {
            const wav_parse parse = parse_wav_header(state.input.stream_head, state.input.stream_head_bytes);
            if (parse.verdict == wav_verdict::invalid) {
                post_message(state.messages, 2, "\nError: the stream starts with a WAV header this program cannot read.\n");
                refuse_stream(state);
                return false;
            }
            if (parse.verdict == wav_verdict::header) {
                if (!wav_matches_device(parse.format, state.settings.config->rate)) {
                    char text[kMessageBytes];
                    describe_wav_mismatch(text, sizeof text, parse.format, state.settings.config->rate);
                    post_message(state.messages, 2, "\n%s", text);
                    refuse_stream(state);
                    return false;
                }
                state.input.stream_head_bytes = 0;
                state.input.at_stream_start = false;
                return true;
            }
            want = parse.more;
        }
        const ssize_t got = read(state.input.fifo_fd, state.input.stream_head + state.input.stream_head_bytes, want);
        if (got == 0) note_end_of_file(state);
        if (got <= 0) return false;
        state.input.stream_head_bytes += static_cast<uint32_t>(got);
        if (state.input.stream_head_bytes == sizeof kWavMagic &&
            std::memcmp(state.input.stream_head, kWavMagic, sizeof kWavMagic) != 0) {
            std::memcpy(state.input.partial_frame, state.input.stream_head, sizeof kWavMagic);
            state.input.partial_frame_bytes = sizeof kWavMagic;
            state.input.stream_head_bytes = 0;
            state.input.at_stream_start = false;
            return true;
        }
    }
}

}  // namespace

int open_input_pipe(const char* path) {
    // Standard input is opened anew, as a description of its own in
    // non-blocking mode, so that the shell's and the writer's side of it
    // keep their blocking mode.
    if (std::strcmp(path, "-") == 0) path = "/proc/self/fd/0";
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    return open(path, O_RDONLY | O_NONBLOCK);
}

int read_pipe_frames(stream_state& state, uint8_t* dest, int frames_wanted) {
    if (frames_wanted <= 0) return 0;
    if (state.input.skipping_stream &&
        !skip_refused_stream(state, dest, static_cast<size_t>(frames_wanted) * kPipeFrameBytes))
        return 0;
    if (state.input.at_stream_start && !take_stream_head(state)) return 0;
    const uint32_t held = state.input.partial_frame_bytes;
    std::memcpy(dest, state.input.partial_frame, held);
    const size_t wanted = static_cast<size_t>(frames_wanted) * kPipeFrameBytes - held;
    const ssize_t got = read(state.input.fifo_fd, dest + held, wanted);
    if (got == 0) note_end_of_file(state);
    // Empty pipe (a writer pausing mid-frame keeps its bytes) or a read error.
    if (got <= 0) return 0;
    return keep_incomplete_tail(state, dest, held + static_cast<uint32_t>(got));
}

void take_waiting_stream_head(stream_state& state) {
    int bytes = 0;
    if (!state.input.at_stream_start || state.input.skipping_stream) return;
    if (ioctl(state.input.fifo_fd, FIONREAD, &bytes) != 0 || bytes <= 0) return;
    take_stream_head(state);
}

int pipe_frames_waiting(const stream_state& state) {
    int bytes = 0;
    if (ioctl(state.input.fifo_fd, FIONREAD, &bytes) != 0 || bytes < 0) bytes = 0;
    return static_cast<int>((static_cast<uint32_t>(bytes) + state.input.partial_frame_bytes) / kPipeFrameBytes);
}

frame_source pipe_frame_source(stream_state& state) {
    auto read = [](void* context, uint8_t* dest, int frames) {
        stream_state& s = *static_cast<stream_state*>(context);
        const int whole = read_pipe_frames(s, dest, frames);
        s.source_taken_frames = whole;
        s.input.frames_since_look += frames;
        // A read that came up short emptied the pipe: nothing whole waits.
        // After a whole one the pipe is asked (FIONREAD) only where the
        // figure is wanted: for the writer's clock, at its snapshot, and for
        // the display, once every tenth of a second of audio.
        if (whole < frames) {
            s.source_fill_frames = 0;
        } else if (writer_clock_snapshot_due(s, frames) ||
                   s.input.frames_since_look >= s.settings.config->rate / kFillLooksPerSecond) {
            s.source_fill_frames = pipe_frames_waiting(s);
            s.input.frames_since_look = 0;
        }
        return whole;
    };
    return frame_source{read, &state, nullptr};
}

void discard_stale_frames(stream_state& state, uint8_t* scratch, int scratch_bytes) {
    const uint32_t room = static_cast<uint32_t>(scratch_bytes);
    if (scratch_bytes <= 0 || room <= state.input.partial_frame_bytes) return;
    // Stale is what already waits in the pipe now. A writer that goes on
    // writing meanwhile (one that started before us, or one faster than real
    // time) is not stale: without this bound its whole stream could drain
    // away here. Where the count is not known (not a pipe), read until dry.
    int waiting = 0;
    const bool bounded = ioctl(state.input.fifo_fd, FIONREAD, &waiting) == 0;
    size_t budget = bounded ? static_cast<size_t>(waiting > 0 ? waiting : 0) : SIZE_MAX;
    // A source that never runs dry (/dev/zero, a writer always ahead) would
    // keep an unbounded drain going for ever: a stop request ends it.
    while (budget > 0 && is_running.load()) {
        const uint32_t held = state.input.partial_frame_bytes;
        std::memcpy(scratch, state.input.partial_frame, held);
        const size_t want = std::min<size_t>(room - held, budget);
        const ssize_t got = read(state.input.fifo_fd, scratch + held, want);
        if (got == 0) note_end_of_file(state);
        if (got <= 0) return;
        state.input.at_stream_start = false;  // a writer was there before us: its stream is under way
        budget -= static_cast<size_t>(got);
        keep_incomplete_tail(state, scratch, held + static_cast<uint32_t>(got));
    }
}
