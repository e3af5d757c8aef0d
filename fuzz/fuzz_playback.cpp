// iso_playback_callback on arbitrary ring states, pipe contents and partial
// reads: a real non-blocking pipe is filled from the input in chunks of any
// size between completions (and its writer may go away), so reads end
// anywhere inside a frame. Checked after every completion: ring indices in
// range, every packet whole device frames within its room, the transfer's
// length the sum of its packets, the silent half of every device frame zero,
// and no byte of the pipe lost or invented: the audio frames sent, in order,
// followed by the bytes held back, are exactly what the writer wrote (but for
// a truncated last frame of a writer that has gone, which is dropped).
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "stream/frame_ring.h"
#include "stream/playback.h"
#include "stream/rate_tables.h"
#include "sim_device.h"
#include "stream/stream_types.h"
#include "sources/pipe_frames.h"

namespace {

// The playback layout of a run without --low-latency.
const playback_layout kDefaultLayout = choose_playback_layout(2, false);
const int kPacketsPerPlayback = kDefaultLayout.packets;

constexpr libusb_transfer_status kStatuses[] = {
    LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_ERROR,    LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_TRANSFER_CANCELLED,
    LIBUSB_TRANSFER_STALL,     LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_OVERFLOW,
};

// The writer's bytes are never 0, so that a device frame is either all audio
// (bytes 0..5 none zero) or all silence, and the audio can be read back; and
// never 'R', so that the raw stream never holds what would begin a new
// writer's WAV header (the reader looks for one anywhere in the stream).
uint8_t audio_byte(uint8_t b) { return b == 0 ? 0x5a : b == 'R' ? 0x53 : b; }

int pipe_bytes_waiting(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) fuzz_fail("FIONREAD on the pipe");
    return n;
}

struct fuzz_run {
    stream_state state;
    int read_fd = -1, write_fd = -1;
    // Every byte of the writer's stream: the bytes held from before, then
    // everything the pipe accepted. next_byte is where the next audio frame
    // sent must start.
    std::vector<uint8_t> stream;
    size_t next_byte = 0;
};

void random_state(FuzzedDataProvider& in, fuzz_run& run, const rate_config& config) {
    stream_state& state = run.state;
    state.settings.config = &config;
    state.settings.profile = &config.profiles[in.ConsumeIntegralInRange<int>(0, 4)];
    state.ring_read = in.ConsumeIntegralInRange<uint32_t>(0, kRingMask);
    state.ring_write = in.ConsumeIntegralInRange<uint32_t>(0, kRingMask);
    // Only what the feedback stream can queue: the counts of the rate's patterns.
    for (int32_t& count : state.frames_ring)
        count = config.patterns[in.ConsumeIntegralInRange<int>(0, kPatternRows - 1)][in.ConsumeIntegralInRange<int>(
            0, kPatternLength - 1)];
    state.sync_locked = in.ConsumeBool();
    state.buffer_warmed = state.sync_locked && in.ConsumeIntegralInRange<int>(0, 3) != 0;
    state.underruns = in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
    state.input.partial_frame_bytes = in.ConsumeIntegralInRange<uint32_t>(0, kPipeFrameBytes - 1);
    for (uint32_t i = 0; i < state.input.partial_frame_bytes; ++i) {
        state.input.partial_frame[i] = audio_byte(in.ConsumeIntegral<uint8_t>());
        run.stream.push_back(state.input.partial_frame[i]);
    }
}

void feed_pipe(FuzzedDataProvider& in, fuzz_run& run) {
    if (run.write_fd < 0) return;
    const size_t chunk = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 64 : 8192);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(chunk);
    for (uint8_t& b : bytes) b = audio_byte(b);
    const ssize_t written = bytes.empty() ? 0 : write(run.write_fd, bytes.data(), bytes.size());
    if (written > 0) run.stream.insert(run.stream.end(), bytes.begin(), bytes.begin() + written);
    // Now and then the writer goes away: reads then return 0.
    if (in.ConsumeIntegralInRange<int>(0, 31) == 0) {
        close(run.write_fd);
        run.write_fd = -1;
    }
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The packets of a completed transfer: lengths, room, frames and padding;
// the audio frames continue the writer's stream. Returns the audio frames.
size_t check_packets(const libusb_transfer& t, fuzz_run& run, int32_t room_bytes, int buffer_bytes) {
    size_t sum = 0, audio = 0;
    bool silence_seen = false;
    for (int i = 0; i < t.num_iso_packets; ++i) {
        const unsigned int length = t.iso_packet_desc[i].length;
        FUZZ_CHECK(length % kDeviceFrameBytes == 0);
        FUZZ_CHECK(length <= static_cast<unsigned int>(room_bytes));
        for (unsigned int f = 0; f < length; f += kDeviceFrameBytes) {
            const uint8_t* frame = t.buffer + sum + f;
            FUZZ_CHECK(all_zero(frame + kPipeFrameBytes, kDeviceFrameBytes - kPipeFrameBytes));
            if (all_zero(frame, kPipeFrameBytes)) {
                silence_seen = true;
                continue;
            }
            // Audio never resumes after silence within one transfer: the
            // pipe cannot have more to give later in the same fill.
            FUZZ_CHECK(!silence_seen);
            FUZZ_CHECK(run.next_byte + kPipeFrameBytes <= run.stream.size());
            FUZZ_CHECK(std::memcmp(frame, run.stream.data() + run.next_byte, kPipeFrameBytes) == 0);
            run.next_byte += kPipeFrameBytes;
            ++audio;
        }
        sum += length;
    }
    FUZZ_CHECK(sum == static_cast<size_t>(t.length));
    FUZZ_CHECK(sum <= static_cast<size_t>(buffer_bytes));
    return audio;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const rate_config& config = g_rate_configs[in.ConsumeIntegralInRange<int>(0, kRateCount - 1)];
    const int32_t nominal = nominal_frames(config.rate);
    const int buffer_bytes = playback_buffer_bytes(config.rate, kPacketsPerPlayback);
    libusb_device_handle* handle = fuzz_device_at(config.rate);

    fuzz_run run;
    clear_stream_state(run.state);
    run.state.layout = run.state.settings.layout = kDefaultLayout;
    pthread_mutex_init(&run.state.lock, nullptr);
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) fuzz_fail("pipe2");
    run.read_fd = run.state.input.fifo_fd = fds[0];
    run.state.source = pipe_frame_source(run.state);
    run.write_fd = fds[1];
    random_state(in, run, config);

    // The transfer as the streaming stage first submits it; the buffer is
    // exactly its size, so any write past it is a sanitizer report.
    libusb_transfer* transfer = libusb_alloc_transfer(kPacketsPerPlayback);
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(buffer_bytes)));
    libusb_fill_iso_transfer(transfer, handle, kPlaybackEndpoint, buffer, buffer_bytes, kPacketsPerPlayback,
                             iso_playback_callback, &run.state, kTransferTimeoutMs);
    libusb_set_iso_packet_lengths(transfer, static_cast<unsigned int>(nominal_packet_bytes(config.rate)));
    const uint64_t protocol_errors = fuzz_protocol_errors();
    std::vector<uint8_t> buffer_before(static_cast<size_t>(buffer_bytes));

    const int completions = in.ConsumeIntegralInRange<int>(1, 12);
    for (int c = 0; c < completions && in.remaining_bytes() > 0; ++c) {
        feed_pipe(in, run);
        // The stream may lose or regain its warmth between completions.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            run.state.sync_locked = in.ConsumeBool();
            run.state.buffer_warmed = run.state.sync_locked && in.ConsumeBool();
        }
        // Taking a resubmitted transfer back overwrites its status: keep it.
        const libusb_transfer_status status = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? LIBUSB_TRANSFER_COMPLETED
                                                                                        : in.PickValueInArray(kStatuses);
        transfer->status = status;
        const bool running = in.ConsumeIntegralInRange<int>(0, 15) != 0;
        const bool refuse = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        is_running.store(running);
        run.state.bookkeeping.stream_failed = false;
        if (refuse) fuzz_refuse_next_submission();

        // A byte copy of the state as it was (its atomics are plain counters here).
        stream_state before_copy;
        std::memcpy(static_cast<void*>(&before_copy), &run.state, sizeof before_copy);
        const stream_state& before = before_copy;
        const int waiting_before = pipe_bytes_waiting(run.read_fd);
        std::memcpy(buffer_before.data(), buffer, buffer_before.size());
        const int length_before = transfer->length;

        run.state.bookkeeping.transfers_in_flight = 1;
        iso_playback_callback(transfer);
        const bool resubmitted = fuzz_in_flight(transfer);
        fuzz_take_back(transfer);
        if (refuse) fuzz_clear_refusals();
        const size_t consumed = static_cast<size_t>(waiting_before - pipe_bytes_waiting(run.read_fd));

        stream_state& s = run.state;
        FUZZ_CHECK(s.ring_read <= kRingMask && s.ring_write <= kRingMask);
        FUZZ_CHECK(s.ring_write == before.ring_write);  // only feedback pushes
        FUZZ_CHECK(s.input.partial_frame_bytes < static_cast<uint32_t>(kPipeFrameBytes));
        FUZZ_CHECK(s.bookkeeping.transfers_in_flight == (resubmitted ? 1 : 0));

        const bool fills = running && status == LIBUSB_TRANSFER_COMPLETED;
        if (!fills) {
            // Not running, cancelled or failed: nothing read, nothing written, never resubmitted.
            FUZZ_CHECK(consumed == 0 && !resubmitted);
            FUZZ_CHECK(s.ring_read == before.ring_read && s.underruns == before.underruns);
            FUZZ_CHECK(s.input.partial_frame_bytes == before.input.partial_frame_bytes);
            FUZZ_CHECK(std::memcmp(buffer, buffer_before.data(), buffer_before.size()) == 0);
            FUZZ_CHECK(transfer->length == length_before);
            const bool failed = running && status != LIBUSB_TRANSFER_CANCELLED;
            FUZZ_CHECK(is_running.load() == (running && !failed));
            continue;
        }

        const size_t audio = check_packets(*transfer, run, largest_packet_bytes(config.rate), buffer_bytes);
        if (!before.buffer_warmed) {
            // Cold: silence of the nominal size; ring and pipe untouched.
            FUZZ_CHECK(audio == 0 && consumed == 0);
            for (int i = 0; i < kPacketsPerPlayback; ++i)
                FUZZ_CHECK(transfer->iso_packet_desc[i].length == static_cast<unsigned int>(nominal_packet_bytes(config.rate)));
            FUZZ_CHECK(s.ring_read == before.ring_read && s.underruns == before.underruns);
            FUZZ_CHECK(s.input.partial_frame_bytes == before.input.partial_frame_bytes);
        } else {
            // Warm: one ring count per packet while there are any, the
            // nominal count (and an underrun) for the rest.
            const uint32_t fill = (before.ring_write - before.ring_read) & kRingMask;
            const uint32_t popped = fill < kPacketsPerPlayback ? fill : kPacketsPerPlayback;
            FUZZ_CHECK(s.ring_read == ((before.ring_read + popped) & kRingMask));
            FUZZ_CHECK(s.underruns == before.underruns + (kPacketsPerPlayback - popped));
            for (int i = 0; i < kPacketsPerPlayback; ++i) {
                const int32_t count = static_cast<uint32_t>(i) < popped
                                          ? before.frames_ring[(before.ring_read + static_cast<uint32_t>(i)) & kRingMask]
                                          : nominal;
                FUZZ_CHECK(transfer->iso_packet_desc[i].length == static_cast<unsigned int>(count * kDeviceFrameBytes));
            }
            // Conservation: held bytes + bytes read = frames sent + bytes held
            // now, except at the end of file: once every writer has gone and
            // the pipe is empty, its last 1..5 bytes are a truncated frame and
            // are dropped.
            const size_t taken = before.input.partial_frame_bytes + consumed;
            const size_t accounted = audio * kPipeFrameBytes + s.input.partial_frame_bytes;
            FUZZ_CHECK(taken >= accounted);
            if (taken != accounted) {
                FUZZ_CHECK(run.write_fd < 0 && s.input.partial_frame_bytes == 0 && pipe_bytes_waiting(run.read_fd) == 0);
                FUZZ_CHECK(taken - accounted < static_cast<size_t>(kPipeFrameBytes));
                run.next_byte += taken - accounted;
            }
        }
        // The held bytes are the stream's next bytes.
        FUZZ_CHECK(run.next_byte + s.input.partial_frame_bytes <= run.stream.size());
        FUZZ_CHECK(s.input.partial_frame_bytes == 0 ||
                   std::memcmp(s.input.partial_frame, run.stream.data() + run.next_byte, s.input.partial_frame_bytes) == 0);
        // Back to the device, unless the submission was refused, which ends the run.
        FUZZ_CHECK(resubmitted == !refuse);
        if (refuse) FUZZ_CHECK(!is_running.load() && s.bookkeeping.stream_failed);
    }
    FUZZ_CHECK(fuzz_protocol_errors() == protocol_errors);

    libusb_free_transfer(transfer);
    std::free(buffer);
    close(run.read_fd);
    if (run.write_fd >= 0) close(run.write_fd);
    pthread_mutex_destroy(&run.state.lock);
    is_running.store(true);
    return 0;
}
