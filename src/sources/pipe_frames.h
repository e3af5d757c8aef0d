// Reading whole frames from the non-blocking input pipe (or a regular file's
// read-ahead ring), in the stream's sample format, converted to the device's
// 24 bits as they are laid out. A read may end in the middle of a frame;
// those bytes are kept in the stream state and become the start of the next
// frame, so no byte of the pipe is lost and every frame handed on is a whole
// frame of the writer's stream. Every writer's stream may begin with a WAV
// header: after an end of file, after the data its last header declared, and
// wherever one shows up inside the audio (a writer that opened the pipe
// before the last one closed it); it is read, never played, and the frame
// the last stream cut short is dropped.
#pragma once

#include <cstdint>

#include "stream/stream_types.h"

// Opens the input pipe for reading without blocking (O_RDONLY|O_NONBLOCK),
// without the access-time update on every read where the kernel lets us skip
// it (O_NOATIME: our own file, or CAP_FOWNER); where it does not (EPERM),
// opened plainly. The descriptor, or -1 with errno set.
// "-" is standard input, opened anew through /proc as a description of its own.
int open_input_pipe(const char* path);

// The next bytes are the start of a new writer's stream (a new pipe was
// opened in place of the old): nothing of the last stream is kept.
void restart_input_stream(pipe_input& input);

// Reads up to frames_wanted whole frames into dest as 6-byte frames (back
// to back, including a frame completed from the held bytes); dest has room
// for frames_wanted of them. Returns the number of whole frames placed.
// Never blocks. state.input.source_drained tells afterwards whether its
// last read found the pipe emptied.
int read_pipe_frames(stream_state& state, uint8_t* dest, int frames_wanted);

// The same as 12-byte device frames; dest has room for frames_wanted of them.
int read_pipe_device_frames(stream_state& state, uint8_t* dest, int frames_wanted);

// Throws away what already waits in the pipe (as much as it holds when the
// drain starts, nothing where that cannot be known), in blocks of
// scratch_bytes; whole frames only, so that an incomplete last frame stays
// held as the start of the first frame played. A stop request ends it.
void discard_stale_frames(stream_state& state, uint8_t* scratch, int scratch_bytes);

// The start of the writer's stream where it already waits in the pipe: a WAV
// header there is read and checked now, before playback is announced, so a
// stream the device cannot play is refused (with its message; standard
// input's run ends) before "Playback active". Never blocks; a header not yet
// whole is finished by the reads that follow.
void take_waiting_stream_head(stream_state& state);

// Whole frames waiting in the pipe (FIONREAD) or the file's ring, with the
// held bytes; 0 when it cannot be known.
int pipe_frames_waiting(const stream_state& state);

// The pipe as the playback handler's source of frames (read_pipe_device_frames
// on this state); it notes the frames it took and what is left waiting: none
// after a short read, otherwise as last looked at (pipe_frames_waiting at
// the writer clock's snapshots and ten times a second of audio).
frame_source pipe_frame_source(stream_state& state);
