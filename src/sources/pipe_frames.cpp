#include "sources/pipe_frames.h"

#include "sources/byte_fifo.h"
#include "sources/input_bytes.h"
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

int frame_bytes(const pipe_input& input) { return format_frame_bytes(input.format); }

// The next bytes begin a writer's stream: its own header, or its raw frames
// in the format the command line gave.
void begin_stream(pipe_input& input) {
    input.partial_frame_bytes = 0;
    input.stream_head_bytes = 0;
    input.phase = input_phase::stream_start;
    input.format = input.raw_format;
    input.data_left = kUnknownLength;
    input.raw_stream = false;
}

// The first whole frames of a raw stream read as packed 24-bit, for the
// look at whether they fit another format.
void keep_probe(pipe_input& input, const uint8_t* raw, size_t bytes) {
    if (!input.raw_stream || input.probe_looked_at || input.format != sample_format::s24_3le) return;
    const size_t n = std::min<size_t>(bytes, kFormatProbeBytes - input.probe_bytes);
    std::memcpy(input.probe + input.probe_bytes, raw, n);
    input.probe_bytes += static_cast<uint32_t>(n);
}

// Every writer has gone: what it left of a frame is a truncated frame (a new
// writer starts a stream of its own, on a frame boundary, and those bytes
// must not become the start of its first frame), and what comes next is the
// start of a new stream. A regular file's end, like standard input's, is final.
void note_end_of_file(stream_state& state) {
    begin_stream(state.input);
    const int error = state.input.file != nullptr ? state.input.file->read_error.load() : 0;
    if (error != 0 && !state.bookkeeping.stream_failed) {
        post_message(state.messages, 2, "\nError reading the file: %s\n", std::strerror(error));
        end_run_on_failure(state);
    }
    if (state.frames_taken > 0 || state.settings.reads_stdin || state.input.file != nullptr) state.source_ended = true;
}

// A writer's stream the device cannot play (its message is out). Standard
// input and a file have no other writer to come: the run ends as a
// failure. On a named pipe only that writer's stream ends: the rest of it is
// read and dropped as what follows a WAV's data is, up to the end of file
// (the next writer starts a stream of its own) or the next header.
void refuse_stream(stream_state& state) {
    pipe_input& input = state.input;
    input.stream_head_bytes = 0;
    if (state.settings.reads_stdin || input.file != nullptr) {
        end_run_on_failure(state);
        return;
    }
    post_message(state.messages, 2, "Its stream is skipped; the next writer to open the pipe is played.\n");
    input.partial_frame_bytes = 0;
    input.phase = input_phase::after_data;
}

// A WAV header read to its end: the stream's format, or its refusal
// (nothing of the stream has played).
bool accept_header(stream_state& state, const wav_parse& parse) {
    pipe_input& input = state.input;
    sample_format format;
    if (!wav_sample_format(parse.format, format) || parse.format.rate != static_cast<uint32_t>(state.settings.config->rate)) {
        char text[kMessageBytes];
        describe_wav_mismatch(text, sizeof text, parse.format, state.settings.config->rate);
        post_message(state.messages, 2, "\n%s", text);
        refuse_stream(state);
        return false;
    }
    input.format = format;
    const bool unknown = parse.data_bytes == 0 || parse.data_bytes == 0xffffffffu;
    input.data_left = unknown ? kUnknownLength : parse.data_bytes;
    input.stream_head_bytes = 0;
    input.phase = input_phase::audio;
    return true;
}

// The first bytes of a writer's stream. A WAV header ("RIFF") is read to its
// end and checked; any other start is audio in the raw format, and its four
// bytes are handed back to be read as its first frames. Reads no further than
// the header reaches. True once the stream's frames may be read.
bool take_stream_head(stream_state& state) {
    pipe_input& input = state.input;
    for (;;) {
        size_t want = sizeof kWavMagic - input.stream_head_bytes;
        if (input.stream_head_bytes >= sizeof kWavMagic) {
            const wav_parse parse = parse_wav_header(input.stream_head, input.stream_head_bytes);
            if (parse.verdict == wav_verdict::invalid) {
                post_message(state.messages, 2, "\nError: the stream starts with a WAV header this program cannot read.\n");
                refuse_stream(state);
                return false;
            }
            if (parse.verdict == wav_verdict::header) return accept_header(state, parse);
            want = parse.more;
        }
        bool ended = false;
        const ssize_t got = take_input(input, input.stream_head + input.stream_head_bytes, want, ended);
        if (got <= 0) {
            if (ended) note_end_of_file(state);
            return false;
        }
        input.last_taken_bytes += static_cast<uint32_t>(got);
        input.stream_head_bytes += static_cast<uint32_t>(got);
        if (input.stream_head_bytes == sizeof kWavMagic &&
            std::memcmp(input.stream_head, kWavMagic, sizeof kWavMagic) != 0) {
            hand_back_input(input, input.stream_head, sizeof kWavMagic);
            input.last_taken_bytes -= sizeof kWavMagic;
            input.stream_head_bytes = 0;
            input.phase = input_phase::audio;
            input.raw_stream = true;
            return true;
        }
    }
}

// Where the bytes of one take are laid down before they are converted: at
// the end of the space the frames will fill, or, where the writer's frames
// are wider than the frames wanted, in the input's own scratch.
struct raw_space {
    uint8_t* base;
    size_t bytes;
};

// One take of the stream's bytes (after the held ones) into the end of
// space: the frames found whole, converted into out_bytes-byte frames at
// dest. Stops short where a new stream's header begins (handed back, and the
// stream starts over) and where the WAV's data ends. Returns the frames.
int take_stream_frames(stream_state& state, uint8_t* dest, int frames, int out_bytes, raw_space space) {
    pipe_input& input = state.input;
    const size_t fb = static_cast<size_t>(frame_bytes(input));
    const uint32_t held = input.partial_frame_bytes;
    frames = std::min<int>(frames, static_cast<int>(space.bytes / fb));
    if (frames <= 0) return 0;
    size_t want = static_cast<size_t>(frames) * fb - held;
    if (input.phase == input_phase::audio) want = static_cast<size_t>(std::min<uint64_t>(want, input.data_left));
    if (want == 0) {  // the data chunk's declared end: what follows is not audio, up to a new header
        input.phase = input_phase::after_data;
        input.partial_frame_bytes = 0;
        return 0;
    }
    uint8_t* raw = space.base + space.bytes - (held + want);
    std::memcpy(raw, input.partial_frame, held);
    bool ended = false;
    const ssize_t got = take_input(input, raw + held, want, ended);
    if (got <= 0) {
        if (ended) note_end_of_file(state);
        return 0;
    }
    input.last_taken_bytes += static_cast<uint32_t>(got);
    size_t bytes = held + static_cast<size_t>(got);
    // A take may end inside a header still to come: those bytes wait for the rest.
    const stream_start_scan next = find_stream_start_taken(input, raw, bytes, ended);
    hand_back_input(input, raw + next.at, bytes - next.at);
    input.last_taken_bytes -= static_cast<uint32_t>(bytes - next.at);
    if (input.data_left != kUnknownLength) input.data_left -= std::min<uint64_t>(input.data_left, next.at - held);
    bytes = next.at;
    if (input.phase == input_phase::after_data) bytes = 0;  // dropped
    const int whole = static_cast<int>(bytes / fb);
    input.partial_frame_bytes = static_cast<uint32_t>(bytes % fb);
    std::memcpy(input.partial_frame, raw + whole * fb, input.partial_frame_bytes);
    keep_probe(input, raw, whole * fb);
    if (out_bytes == kDeviceFrameBytes)
        convert_to_device_frames(input.format, raw, dest, whole);
    else
        convert_to_pipe_frames(input.format, raw, dest, whole);
    // The frame the last stream cut short is dropped.
    if (next.complete) begin_stream(input);
    if (ended) note_end_of_file(state);
    return whole;
}

// Whole frames of the input into dest, as out_bytes-byte frames, through
// every stream boundary met on the way; at most a few takes.
int take_frames(stream_state& state, uint8_t* dest, int frames, int out_bytes) {
    pipe_input& input = state.input;
    input.last_taken_bytes = 0;
    input.source_drained = false;
    constexpr int kMostTakes = 4;
    int placed = 0;
    for (int take = 0; take < kMostTakes && placed < frames; ++take) {
        if (input.phase == input_phase::stream_start && !take_stream_head(state)) break;
        raw_space space{dest + placed * out_bytes, static_cast<size_t>(frames - placed) * out_bytes};
        if (out_bytes < frame_bytes(input)) space = {input.scratch, sizeof input.scratch};
        const input_phase before = input.phase;
        placed += take_stream_frames(state, dest + placed * out_bytes, frames - placed, out_bytes, space);
        // Go on only where the take stopped at a boundary, not where the input ran dry.
        if (input.phase == before && input.phase != input_phase::after_data) break;
    }
    return placed;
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

void restart_input_stream(pipe_input& input) {
    begin_stream(input);
    input.pending_bytes = 0;
    input.pending_at = 0;
}

int read_pipe_frames(stream_state& state, uint8_t* dest, int frames_wanted) {
    if (frames_wanted <= 0) return 0;
    return take_frames(state, dest, frames_wanted, kPipeFrameBytes);
}

int read_pipe_device_frames(stream_state& state, uint8_t* dest, int frames_wanted) {
    if (frames_wanted <= 0) return 0;
    return take_frames(state, dest, frames_wanted, kDeviceFrameBytes);
}

void take_waiting_stream_head(stream_state& state) {
    int bytes = 0;
    if (state.input.phase != input_phase::stream_start) return;
    if (ioctl(state.input.fifo_fd, FIONREAD, &bytes) != 0 || bytes <= 0) return;
    take_stream_head(state);
}

int pipe_frames_waiting(const stream_state& state) {
    const pipe_input& input = state.input;
    int bytes = 0;
    if (input.file != nullptr)
        bytes = static_cast<int>(std::min<uint32_t>(byte_fifo_fill(*input.file), INT32_MAX));
    else if (ioctl(input.fifo_fd, FIONREAD, &bytes) != 0 || bytes < 0)
        bytes = 0;
    const uint64_t all = static_cast<uint64_t>(bytes) + input.partial_frame_bytes + input.pending_bytes;
    return static_cast<int>(all / static_cast<uint64_t>(frame_bytes(input)));
}

frame_source pipe_frame_source(stream_state& state) {
    auto read = [](void* context, uint8_t* dest, int frames) {
        stream_state& s = *static_cast<stream_state*>(context);
        const int whole = read_pipe_device_frames(s, dest, frames);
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
    frame_source source{read, &state, nullptr};
    source.device_frames = true;
    return source;
}

void discard_stale_frames(stream_state& state, uint8_t* scratch, int scratch_bytes) {
    pipe_input& input = state.input;
    const uint32_t fb = static_cast<uint32_t>(frame_bytes(input));
    const uint32_t room = static_cast<uint32_t>(scratch_bytes);
    if (scratch_bytes <= 0 || room <= input.partial_frame_bytes + fb) return;
    // Stale is what already waits in the pipe now. A writer that goes on
    // writing meanwhile (one that started before us, or one faster than real
    // time) is not stale: without this bound its whole stream could drain
    // away here. Where the count is not known, nothing is stale.
    int waiting = 0;
    if (ioctl(input.fifo_fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
    size_t budget = static_cast<size_t>(waiting);
    while (budget > 0 && is_running.load()) {
        const uint32_t held = input.partial_frame_bytes;
        std::memcpy(scratch, input.partial_frame, held);
        const size_t want = std::min<size_t>(room - held, budget);
        const ssize_t got = read(input.fifo_fd, scratch + held, want);
        if (got == 0) note_end_of_file(state);
        if (got <= 0) return;
        input.phase = input_phase::audio;  // a writer was there before us: its stream is under way
        budget -= static_cast<size_t>(got);
        const uint32_t bytes = held + static_cast<uint32_t>(got);
        input.partial_frame_bytes = bytes % fb;
        std::memcpy(input.partial_frame, scratch + bytes - input.partial_frame_bytes, input.partial_frame_bytes);
    }
}
