// A regular file as the input: its reads may block whatever O_NONBLOCK says
// (a file on NFS or FUSE, a disk spinning up), so they never run on the
// real-time event thread. A thread of its own reads the file ahead into a
// lock-free ring of bytes, which the pipe reader takes from as it would
// from the pipe, and marks the file's end; the stream then plays out and
// the run ends by itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "sources/byte_fifo.h"

inline constexpr uint32_t kFileAheadBytes = 1u << 20;  // about 5 s at 96000 Hz in the widest format

struct file_reader {
    byte_fifo fifo;
    int fd = -1;
    pthread_t thread{};
    bool started = false;
    std::atomic<bool> stop{false};
};

// Allocates the ring (resident before streaming) and starts the thread on
// fd, which stays the caller's. False, with nothing left allocated, when
// memory or the thread cannot be had.
bool start_file_reader(file_reader& reader, int fd);

// Ends the thread (at once, whatever it is doing but a read under way) and
// frees the ring. Nothing may take from the ring any more.
void stop_file_reader(file_reader& reader);
