/*
 * Keeps a byte ring filled from a file descriptor on a background thread until end of file, a read
 * error or a stop request. Starting allocates the ring, then launches the thread; stopping raises
 * a flag, joins, and only then frees the ring.
 */
#include "sources/file_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "os/realtime.h"

namespace {

constexpr uint32_t kReadBytes = 64 * 1024;
// Below this much room the thread waits for the event thread to take some:
// at 96000 Hz in 8-byte frames 5 ms take about 4 KiB, so a wait never
// leaves the ring short and reads stay large.
constexpr uint32_t kLeastRoom = 16 * 1024;
constexpr long kWaitNs = 5'000'000;

void nap() {
    struct timespec pause = {0, kWaitNs};
    nanosleep(&pause, nullptr);
}

void* read_ahead(void* argument) {
    file_reader& reader = *static_cast<file_reader*>(argument);
    byte_fifo& fifo = reader.fifo;
    while (!reader.stop.load(std::memory_order_relaxed)) {
        // With the 1 MiB ring, reading pauses once more than 1,032,192 bytes are waiting.
        if (byte_fifo_room(fifo) < kLeastRoom) {
            nap();
            continue;
        }
        uint32_t contiguous = 0;
        uint8_t* place = byte_fifo_write_place(fifo, contiguous);
        const ssize_t got = read(reader.fd, place, std::min(contiguous, kReadBytes));
        if (got > 0) {
            byte_fifo_publish(fifo, static_cast<uint32_t>(got));
        } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            // Neither is a failure: the read is retried, and the nap keeps a descriptor without
            // data from spinning the thread.
            nap();
        } else {
            // Stored before the release below, so whoever acquires ended as true also sees the
            // error.
            if (got < 0) fifo.read_error.store(errno);
            fifo.ended.store(true, std::memory_order_release);
            break;
        }
    }
    return nullptr;
}

}  // namespace

bool start_file_reader(file_reader& reader, int fd) {
    uint8_t* storage = static_cast<uint8_t*>(std::calloc(1, kFileAheadBytes));
    if (storage == nullptr) return false;
    fault_in(storage, kFileAheadBytes);
    reader.fifo.storage = storage;
    reader.fifo.capacity = kFileAheadBytes;
    reader.fd = fd;
    reader.stop.store(false);
    if (pthread_create(&reader.thread, nullptr, read_ahead, &reader) != 0) {
        std::free(storage);
        reader.fifo.storage = nullptr;
        return false;
    }
    // Stays false after a failed start, which makes stop_file_reader a no-op then.
    reader.started = true;
    return true;
}

void stop_file_reader(file_reader& reader) {
    if (!reader.started) return;
    reader.stop.store(true);
    // A read under way may still write into the ring until this returns.
    pthread_join(reader.thread, nullptr);
    reader.started = false;
    std::free(reader.fifo.storage);
    reader.fifo.storage = nullptr;
}
