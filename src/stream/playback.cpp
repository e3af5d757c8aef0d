#include "stream/playback.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "os/monotonic_clock.h"
#include "stream/frame_ring.h"
#include "stream/playback_layout.h"
#include "stream/rate_tables.h"
#include "stream/stream_types.h"
#include "stream/writer_clock.h"

namespace {

// Spreads whole 6-byte pipe frames, packed from the start of buffer, into
// 12-byte device frames, the last two sample slots silent. Pipe frame k
// moves to 12 k; working from the last frame down, its new place only covers
// pipe frames 2k and 2k + 1, which have already moved, so no frame is
// overwritten before it has moved. A frame moves as one 8-byte word: its six
// bytes and the first two of the next pipe frame (already moved, or past the
// last frame, still inside the buffer, which holds 12 bytes a frame), the
// two masked to zero, then four more zero bytes. Words go through memcpy, so
// neither alignment nor aliasing matters.
void widen_frames(uint8_t* buffer, int frames) {
    static_assert(kPipeFrameBytes == 6 && kDeviceFrameBytes == 12);
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kFrameMask = (uint64_t{1} << 48) - 1;
        constexpr uint32_t kSilence = 0;
        for (int k = frames - 1; k >= 0; --k) {
            uint64_t word;
            std::memcpy(&word, buffer + k * kPipeFrameBytes, sizeof word);
            word &= kFrameMask;
            uint8_t* device_frame = buffer + k * kDeviceFrameBytes;
            std::memcpy(device_frame, &word, sizeof word);
            std::memcpy(device_frame + sizeof word, &kSilence, sizeof kSilence);
        }
    } else {
        for (int k = frames - 1; k > 0; --k) {
            uint8_t* device_frame = buffer + k * kDeviceFrameBytes;
            std::memcpy(device_frame, buffer + k * kPipeFrameBytes, kPipeFrameBytes);
            std::memset(device_frame + kPipeFrameBytes, 0, kDeviceFrameBytes - kPipeFrameBytes);
        }
        if (frames > 0) std::memset(buffer + kPipeFrameBytes, 0, kDeviceFrameBytes - kPipeFrameBytes);
    }
}

// Sizes every packet from the ring; returns the transfer's frames in all.
int take_packet_sizes(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    int frames = 0;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const int32_t count = ring_pop_count(state, nominal);
        transfer.iso_packet_desc[i].length = static_cast<unsigned int>(count * kDeviceFrameBytes);
        frames += count;
    }
    return frames;
}

// The slot a playback transfer fills (-1 for one that is no slot of this run).
int slot_of(const stream_state& state, const libusb_transfer& transfer) {
    libusb_transfer* const* slots = state.bookkeeping.playback_slots;
    if (slots == nullptr) return -1;
    for (int i = 0; i < state.layout.most_transfers && i < kMostPlaybackTransfers; ++i)
        if (slots[i] == &transfer) return i;
    return -1;
}

// The source's frames a transfer is sent out with (at the start of its packets).
void note_audio_sent(stream_state& state, const libusb_transfer& transfer, int frames) {
    const int slot = slot_of(state, transfer);
    if (slot >= 0) state.bookkeeping.slot_audio_frames[slot] = frames;
}

// Cold stream: silent packets of the nominal size; ring and pipe untouched.
void fill_silence(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    note_audio_sent(state, transfer, 0);
    const int size = nominal * kDeviceFrameBytes;
    libusb_set_iso_packet_lengths(&transfer, static_cast<unsigned int>(size));
    transfer.length = transfer.num_iso_packets * size;
    std::memset(transfer.buffer, 0, static_cast<size_t>(transfer.length));
}

// A transfer back from the USB stack, whatever its status: Linux reports
// each packet's own, so a packet that completed reached the device and one
// that did not (a microframe the host controller missed, or a packet still
// queued when the device went away: it comes back with the transfer's
// NO_DEVICE, its actual_length 0) never did. The source's frames are played
// only in the packets that completed; the packets not sent are lost with
// the frames they carried, unless the program cancelled the transfer itself
// (a stop: nothing the device should have had).
void count_what_the_device_took(stream_state& state, const libusb_transfer& transfer) {
    const int slot = slot_of(state, transfer);
    int audio = slot >= 0 ? state.bookkeeping.slot_audio_frames[slot] : 0;
    if (slot >= 0) state.bookkeeping.slot_audio_frames[slot] = 0;
    const bool cancelled = transfer.status == LIBUSB_TRANSFER_CANCELLED;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& packet = transfer.iso_packet_desc[i];
        const int frames = static_cast<int>(packet.length / kDeviceFrameBytes);
        const int audio_here = std::min(audio, frames);
        audio -= audio_here;
        if (packet.status == LIBUSB_TRANSFER_COMPLETED) {
            state.frames_played += static_cast<uint64_t>(audio_here);
        } else if (!cancelled) {
            ++state.lost_packets;
            state.lost_frames += static_cast<uint64_t>(frames);
        }
    }
}

// --exit-at-end: once the source has ended, the transfers in flight carry
// the last audio; after them, a few of silence let the device's FIFO empty.
constexpr int32_t kEndingExtraTransfers = 2;

// True when this completion ends the run: the source ended and every
// transfer that could carry its audio has been played.
bool stream_has_played_out(stream_state& state) {
    if (state.end_countdown == 0 || --state.end_countdown > 0) return false;
    post_message(state.messages, 1, "\nEnd of stream: the writer is done and all of its audio has played.\n");
    is_running.store(false);
    return true;
}

}  // namespace

// The packets lie back to back, so the frames of packet i, in order, are the
// transfer's frames from the sum of the earlier counts on: the transfer's
// audio is one run of frames, and filling the packets in order until the
// pipe's frames run out is the same as widening that run and zeroing the rest.
namespace {

// Fills a transfer whose packets are sized (frames in all) with the
// source's frames, silence after the last one it has.
void fill_sized(stream_state& state, libusb_transfer& transfer, int frames) {
    const int whole = state.source.read_frames(state.source.context, transfer.buffer, frames);
    state.frames_taken += static_cast<uint64_t>(whole);
    note_audio_sent(state, transfer, whole);
    note_source_transfer(state, frames, whole, state.source_taken_frames, state.source_fill_frames);
    // Queued ahead of the device from now on (a spare filled next goes behind it).
    state.device_ahead_frames += frames;
    if (!state.source.device_frames) widen_frames(transfer.buffer, whole);
    std::memset(transfer.buffer + whole * kDeviceFrameBytes, 0,
                static_cast<size_t>(frames - whole) * kDeviceFrameBytes);
    transfer.length = frames * kDeviceFrameBytes;
}

// Sizes every packet as the ring's newest row asks (the device's last
// feedback value, its row repeated), taking nothing from the ring; nominal
// before any row came. Returns the transfer's frames in all.
int size_from_newest_row(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    const bool have_row = state.buffer_warmed || state.ring_write >= kPatternLength;
    int frames = 0;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const uint32_t at = (state.ring_write - kPatternLength + static_cast<uint32_t>(i % kPatternLength)) & kRingMask;
        const int32_t count = have_row ? state.frames_ring[at] : nominal;
        transfer.iso_packet_desc[i].length = static_cast<unsigned int>(count * kDeviceFrameBytes);
        frames += count;
    }
    return frames;
}

}  // namespace

void fill_from_pipe(stream_state& state, libusb_transfer& transfer, int32_t nominal) {
    fill_sized(state, transfer, take_packet_sizes(state, transfer, nominal));
}

namespace {

// The layout widened: says so once, with the latency that follows.
void say_widened(stream_state& state, int64_t left_ns) {
    const playback_layout& layout = state.layout;
    const int32_t rate = state.settings.config->rate;
    const double latency_ms = 1000.0 * (playback_latency_frames(layout, rate) + state.source_latency_frames) / rate;
    post_message(state.messages, 1,
                 "\nPlayback queue widened to %d transfers of %.1f ms (a completion came with %.1f ms left): "
                 "latency %.1f ms.\n",
                 layout.transfers, transfer_ns(layout) / 1e6, left_ns / 1e6, latency_ms);
}

// Fills the first spare slot with the audio that follows (the caller
// holds the lock): the transfer to send out behind the others, one more in
// flight from now on. The bus still sends one packet a microframe; what
// the spare adds is one transfer's time between a count's arrival and its
// packet. Sized from the ring it would take a transfer's counts from it for
// good, and at Lowest ten widenings would leave the ring no counts in hand
// against late feedback; sized as the device's last value asks, the ring
// keeps what it holds, and the device's FIFO meets the frames its clock
// consumes to within the feedback's jitter.
libusb_transfer* fill_spare(stream_state& state, int32_t nominal) {
    libusb_transfer* spare = state.bookkeeping.playback_slots[state.layout.transfers - 1];
    if (state.buffer_warmed)
        fill_sized(state, *spare, size_from_newest_row(state, *spare, nominal));
    else
        fill_silence(state, *spare, nominal);
    return spare;
}

// A completion seen at seen_ns: widens the queue by one transfer (said
// once) when it widens itself and this one came so late that it nearly
// ran dry.
bool widen_if_nearly_dry(stream_state& state, int64_t seen_ns) {
    const int64_t left = note_playback_completion(state.queue, state.layout, seen_ns);
    state.device_ahead_frames = static_cast<double>(left) * 1e-9 * state.settings.config->rate;
    state.device_unplaced = !state.queue.known || state.queue.relearn > 0;
    if (left < 0) ++state.queue_dry_count;
    // Not while the last audio plays out: the countdown counts the transfers in flight.
    if (state.end_countdown != 0 || !widen_after_completion(state.queue, state.layout, left)) return false;
    ++state.widenings;
    say_widened(state, left);
    return true;
}

}  // namespace

void LIBUSB_CALL iso_playback_callback(struct libusb_transfer* transfer) {
    stream_state& state = *static_cast<stream_state*>(transfer->user_data);
    const int64_t seen_ns = monotonic_ns();
    // Whatever happens next, this transfer is back from the USB stack, and
    // what it carried was played or lost.
    --state.bookkeeping.transfers_in_flight;
    pthread_mutex_lock(&state.lock);
    count_what_the_device_took(state, *transfer);
    if (!is_running.load() || transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        pthread_mutex_unlock(&state.lock);
        if (!is_running.load() || transfer->status == LIBUSB_TRANSFER_CANCELLED) return;
        post_message(state.messages, 2, "\nPlayback callback error: %s\n", libusb_error_name(transfer->status));
        end_run_on_failure(state);
        return;
    }
    if (stream_has_played_out(state)) {
        pthread_mutex_unlock(&state.lock);
        return;
    }
    const int32_t nominal = nominal_frames(state.settings.config->rate);
    const bool widened = widen_if_nearly_dry(state, seen_ns);
    if (state.buffer_warmed)
        fill_from_pipe(state, *transfer, nominal);
    else
        fill_silence(state, *transfer, nominal);
    // The spare carries the audio that follows this transfer's and goes out behind it.
    libusb_transfer* spare = widened ? fill_spare(state, nominal) : nullptr;
    if (state.settings.exit_at_end && state.source_ended && state.end_countdown == 0)
        state.end_countdown = state.layout.transfers + kEndingExtraTransfers;
    pthread_mutex_unlock(&state.lock);

    if (!is_running.load()) return;
    if (libusb_submit_transfer(transfer) < 0) {
        post_message(state.messages, 2, "\nError resubmitting playback transfer\n");
        end_run_on_failure(state);
        return;
    }
    ++state.bookkeeping.transfers_in_flight;
    if (spare == nullptr) return;
    if (libusb_submit_transfer(spare) < 0) {
        post_message(state.messages, 2, "\nError submitting a playback transfer to widen the queue\n");
        end_run_on_failure(state);
        return;
    }
    ++state.bookkeeping.transfers_in_flight;
}
