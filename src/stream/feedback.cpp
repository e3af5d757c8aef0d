#include "stream/feedback.h"

#include <cfloat>
#include <cstdint>
#include <ctime>

#include "stream/frame_ring.h"
#include "os/monotonic_clock.h"
#include "stream/rate_tables.h"
#include "stream/stream_types.h"

namespace {

// Completion times come from the monotonic clock, so that a step of the wall
// clock (NTP, suspend, a manual change) never shows up as an interval.
struct timeval monotonic_now() {
    const int64_t ns = monotonic_ns();
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    tv.tv_usec = static_cast<suseconds_t>(ns % 1000000000LL / 1000);
    return tv;
}

void restart_interval_statistics(stream_state& state) {
    state.interval_min_ms = DBL_MAX;
    state.interval_max_ms = 0.0;
    state.interval_sum_ms = 0.0;
    state.interval_count = 0;
}

// The time since the previous completed feedback transfer. Statistics are
// gathered only while the stream is warm.
void measure_interval(stream_state& state, const struct timeval& now) {
    if (state.have_feedback_time) {
        state.interval_now_ms = timeval_diff_ms(state.last_feedback_time, now);
        if (state.buffer_warmed) {
            if (state.interval_now_ms < state.interval_min_ms) state.interval_min_ms = state.interval_now_ms;
            if (state.interval_now_ms > state.interval_max_ms) state.interval_max_ms = state.interval_now_ms;
            state.interval_sum_ms += state.interval_now_ms;
            ++state.interval_count;
        }
    }
    state.last_feedback_time = now;
    state.have_feedback_time = true;
}

// Turns each valid feedback packet into one pattern row in the ring. Returns
// false when any packet was bad; the rows of the good ones are kept.
bool push_feedback_rows(stream_state& state, const libusb_transfer& transfer) {
    bool all_good = true;
    for (int i = 0; i < transfer.num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& packet = transfer.iso_packet_desc[i];
        if (packet.status != LIBUSB_TRANSFER_COMPLETED || packet.actual_length == 0) {
            all_good = false;
            continue;
        }
        // All packets are requested at the same length, so packet i's data
        // starts at 3 i whatever the earlier packets received.
        const uint32_t value = transfer.buffer[i * kFeedbackPacketBytes];
        state.last_feedback = static_cast<int32_t>(value);
        const int32_t* row = pattern_for_feedback(*state.settings.config, value);
        if (row == nullptr) {
            all_good = false;
            continue;
        }
        ring_push_row(state, row);
    }
    return all_good;
}

void take_completed_feedback(stream_state& state, const libusb_transfer& transfer, const struct timeval& now) {
    pthread_mutex_lock(&state.lock);
    measure_interval(state, now);
    const bool was_locked = state.sync_locked;
    if (!push_feedback_rows(state, transfer)) {
        if (was_locked) {
            post_message(state.messages, 1, "\nSync Lost (Bad Packet)!\n");
            ++state.sync_losses;
        }
        state.sync_locked = false;
        state.buffer_warmed = false;
    } else {
        if (!was_locked) post_message(state.messages, 1, "\nSync Acquired!\n");
        state.sync_locked = true;
        if (!state.buffer_warmed && ring_fill_level(state) >= kRingWarmLevel) {
            state.buffer_warmed = true;
            restart_interval_statistics(state);
            post_message(state.messages, 1, "\nBuffer warmed up. Measuring steady-state performance.\n");
        }
    }
    pthread_mutex_unlock(&state.lock);
}

void take_failed_feedback(stream_state& state, int status) {
    pthread_mutex_lock(&state.lock);
    if (state.sync_locked) {
        post_message(state.messages, 1, "\nSync Lost (URB Error: %s)!\n", libusb_error_name(status));
        ++state.sync_losses;
    }
    state.sync_locked = false;
    state.buffer_warmed = false;
    pthread_mutex_unlock(&state.lock);
}

}  // namespace

double timeval_diff_ms(const struct timeval& start, const struct timeval& end) {
    const int64_t seconds = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec);
    const int64_t micros = static_cast<int64_t>(end.tv_usec) - static_cast<int64_t>(start.tv_usec);
    return static_cast<double>(seconds) * 1000.0 + static_cast<double>(micros) / 1000.0;
}

void LIBUSB_CALL feedback_callback(struct libusb_transfer* transfer) {
    stream_state& state = *static_cast<stream_state*>(transfer->user_data);
    // Whatever happens next, this transfer is back from the USB stack.
    --state.bookkeeping.transfers_in_flight;
    if (!is_running.load()) return;

    const struct timeval now = monotonic_now();
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        take_completed_feedback(state, *transfer, now);
        if (state.source.look != nullptr) state.source.look(state.source.context);
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        break;
    default:
        take_failed_feedback(state, transfer->status);
        break;
    }

    if (!is_running.load()) return;
    if (libusb_submit_transfer(transfer) < 0) {
        // Without feedback the ring only drains: the stream cannot go on.
        post_message(state.messages, 2, "\nError resubmitting feedback transfer\n");
        end_run_on_failure(state);
        return;
    }
    ++state.bookkeeping.transfers_in_flight;
}
