// feedback_callback on arbitrary completions: packet counts 1..5, transfer
// and packet statuses, actual lengths and feedback values, on arbitrary ring
// and sync states, several completions in a row. Every completion is checked
// against a model of what the feedback stream must do: which rows enter the
// ring and where, overruns, sync and warm-up, and the resubmission.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cstring>

#include "stream/feedback.h"
#include "stream/frame_ring.h"
#include "stream/rate_tables.h"
#include "sim_device.h"
#include "stream/stream_types.h"

namespace {

constexpr libusb_transfer_status kStatuses[] = {
    LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_ERROR,    LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_TRANSFER_CANCELLED,
    LIBUSB_TRANSFER_STALL,     LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_TRANSFER_OVERFLOW,
};

// Three draws in four complete outright, and the rest pick among seven entries of which one is
// again COMPLETED, so about 21% (1/4 * 6/7) end otherwise. Once the input is used up, both draws
// yield their lowest choice, which is COMPLETED too.
libusb_transfer_status pick_status(FuzzedDataProvider& in) {
    // Mostly completed, so that the packet loop is where the time goes.
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) return LIBUSB_TRANSFER_COMPLETED;
    return in.PickValueInArray(kStatuses);
}

// What one completion must leave behind, computed from the state before it.
struct expected_feedback {
    int32_t ring[kRingSize];
    uint32_t ring_write;
    uint64_t overruns;
    bool sync_locked;
    bool buffer_warmed;
    int32_t last_feedback;
    uint64_t interval_count;
};

// Reads the state as it was before the callback and the transfer's results, and changes neither.
// ring_read comes straight from that state, because a feedback completion does not move it.
expected_feedback model_completion(const stream_state& before, const libusb_transfer& t) {
    expected_feedback e;
    std::memcpy(e.ring, before.frames_ring, sizeof e.ring);
    e.ring_write = before.ring_write;
    e.overruns = before.overruns;
    e.sync_locked = before.sync_locked;
    e.buffer_warmed = before.buffer_warmed;
    e.last_feedback = before.last_feedback;
    e.interval_count = before.interval_count;
    // Cancellation has to be tested before the general failure below: it leaves sync and warmth
    // alone, whereas other unsuccessful statuses clear both.
    if (t.status == LIBUSB_TRANSFER_CANCELLED) return e;
    if (t.status != LIBUSB_TRANSFER_COMPLETED) {
        e.sync_locked = e.buffer_warmed = false;
        return e;
    }
    // Counted once per completed transfer, whatever its packets hold, and only when there is an
    // earlier completion to measure from and the stream was already warm.
    if (before.have_feedback_time && before.buffer_warmed) ++e.interval_count;
    const rate_config& config = *before.settings.config;
    bool bad = false;
    for (int i = 0; i < t.num_iso_packets; ++i) {
        // A failed or empty packet adds no row and leaves last_feedback as it was, but the packets
        // after it are still handled.
        if (t.iso_packet_desc[i].status != LIBUSB_TRANSFER_COMPLETED || t.iso_packet_desc[i].actual_length == 0) {
            bad = true;
            continue;
        }
        // Packets sit at fixed strides of kFeedbackPacketBytes, whatever their actual lengths, and
        // the value is the first byte of each.
        const uint32_t v = t.buffer[i * kFeedbackPacketBytes];
        // Recorded ahead of the range check, so a rejected value still shows up as the last
        // feedback.
        e.last_feedback = static_cast<int32_t>(v);
        if (v < config.feedback_min || v > config.feedback_max) {
            bad = true;
            continue;
        }
        // The mask keeps the fill right when the write index has wrapped: read 5 and write 2 give
        // kRingMask - 2 counts queued. An overrun is counted but the row is still written, so one
        // transfer can add several.
        if (((e.ring_write - before.ring_read) & kRingMask) > kRingOverrunLevel) ++e.overruns;
        // The range check above keeps the row index from going negative: a value of feedback_min +
        // 3 selects row 3. The mask inside the loop lets a row straddle the end of the ring.
        for (uint32_t j = 0; j < kPatternLength; ++j)
            e.ring[(e.ring_write + j) & kRingMask] = config.patterns[v - config.feedback_min][j];
        e.ring_write = (e.ring_write + kPatternLength) & kRingMask;
    }
    // One bad packet costs the whole transfer its sync, even when the others were good; the rows
    // those queued stay in the ring.
    if (bad) {
        e.sync_locked = e.buffer_warmed = false;
    } else {
        e.sync_locked = true;
        // The fill is measured after all rows of this transfer are in. Warmth is gained here but
        // not lost when the fill drops, and gaining it restarts the interval count.
        if (!before.buffer_warmed && ((e.ring_write - before.ring_read) & kRingMask) >= kRingWarmLevel) {
            e.buffer_warmed = true;
            e.interval_count = 0;
        }
    }
    return e;
}

// Sets only part of the state, so the caller clears it first. The two ring indices are drawn
// independently, which allows any fill from empty to kRingMask.
void random_state(FuzzedDataProvider& in, stream_state& state, const rate_config& config) {
    state.settings.config = &config;
    state.settings.profile = &config.profiles[in.ConsumeIntegralInRange<int>(0, 4)];
    state.ring_read = in.ConsumeIntegralInRange<uint32_t>(0, kRingMask);
    state.ring_write = in.ConsumeIntegralInRange<uint32_t>(0, kRingMask);
    // Whatever the feedback stream itself can have queued.
    for (int32_t& count : state.frames_ring)
        count = config.patterns[in.ConsumeIntegralInRange<int>(0, kPatternRows - 1)][in.ConsumeIntegralInRange<int>(
            0, kPatternLength - 1)];
    state.sync_locked = in.ConsumeBool();
    state.buffer_warmed = state.sync_locked && in.ConsumeBool();  // warm implies synchronised
    state.last_feedback = in.ConsumeIntegral<uint8_t>();
    state.have_feedback_time = in.ConsumeBool();
    if (state.have_feedback_time) {
        state.last_feedback_time.tv_sec = in.ConsumeIntegralInRange<time_t>(0, 1 << 30);
        state.last_feedback_time.tv_usec = in.ConsumeIntegralInRange<suseconds_t>(0, 999999);
    }
    // DBL_MAX stands for a minimum that no interval has lowered yet. The model follows the
    // interval count alone, so these three doubles vary the callback's input without being
    // compared afterwards.
    state.interval_min_ms = in.ConsumeBool() ? DBL_MAX : in.ConsumeFloatingPoint<double>();
    state.interval_max_ms = in.ConsumeFloatingPoint<double>();
    state.interval_sum_ms = in.ConsumeFloatingPoint<double>();
    state.interval_count = in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
    state.overruns = in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
    state.underruns = in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

// Each round prepares one transfer, predicts the outcome, calls the callback directly and
// compares. The state carries over from round to round, so later completions start from what the
// callback itself left behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const rate_config& config = g_rate_configs[in.ConsumeIntegralInRange<int>(0, kRateCount - 1)];
    libusb_device_handle* handle = fuzz_device_at(config.rate);

    stream_state state;
    clear_stream_state(state);
    pthread_mutex_init(&state.lock, nullptr);
    random_state(in, state, config);

    // Allocated once for the largest packet count and reused, so a round may use fewer packets but
    // not more.
    libusb_transfer* transfer = libusb_alloc_transfer(kMaxFeedbackPackets);
    uint8_t buffer[kFeedbackBufferBytes];
    // The count is compared with its value at the start, so errors from earlier inputs do not
    // matter.
    const uint64_t protocol_errors = fuzz_protocol_errors();

    const int completions = in.ConsumeIntegralInRange<int>(1, 16);
    for (int c = 0; c < completions && in.remaining_bytes() > 0; ++c) {
        const int packets = in.ConsumeIntegralInRange<int>(1, kMaxFeedbackPackets);
        libusb_fill_iso_transfer(transfer, handle, kFeedbackEndpoint, buffer, kFeedbackBufferBytes, packets,
                                 feedback_callback, &state, kTransferTimeoutMs);
        // Must follow the fill, which sets the number of packets this call walks over.
        libusb_set_iso_packet_lengths(transfer, kFeedbackPacketBytes);
        transfer->status = pick_status(in);
        for (int i = 0; i < packets; ++i) {
            libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
            packet.status = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.PickValueInArray(kStatuses)
                                                                     : LIBUSB_TRANSFER_COMPLETED;
            packet.actual_length = in.ConsumeIntegralInRange<unsigned int>(0, kFeedbackPacketBytes);
        }
        // Values near the accepted range most of the time, anything now and then.
        for (int i = 0; i < kFeedbackBufferBytes; ++i)
            buffer[i] = in.ConsumeBool() ? static_cast<uint8_t>(config.feedback_min - 2 + in.ConsumeIntegralInRange<int>(0, 8))
                                         : in.ConsumeIntegral<uint8_t>();
        const bool running = in.ConsumeIntegralInRange<int>(0, 15) != 0;
        const bool refuse = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        // Stored anew each round, which also undoes the stop that a refused submission caused in
        // the round before.
        is_running.store(running);
        if (refuse) fuzz_refuse_next_submission();

        // A byte copy of the state as it was (its atomics are plain counters here).
        stream_state before_copy;
        std::memcpy(static_cast<void*>(&before_copy), &state, sizeof before_copy);
        const stream_state& before = before_copy;
        // The prediction is made before the call, while the transfer still holds this round's
        // statuses and lengths; resubmitting it and taking it back may change them. When not
        // running, the zeroed value goes unused.
        const expected_feedback e = running ? model_completion(before, *transfer) : expected_feedback{};
        // The completing transfer still counts as in flight when its callback starts; the callback
        // must bring this to 0 if the transfer does not go back.
        state.bookkeeping.transfers_in_flight = 1;
        feedback_callback(transfer);
        // Has to be asked before the transfer is taken back, which ends its time in flight and
        // frees it for the next round.
        const bool resubmitted = fuzz_in_flight(transfer);
        fuzz_take_back(transfer);
        // A callback that submits nothing leaves the refusal pending, and it would then hit a
        // later round.
        if (refuse) fuzz_clear_refusals();

        FUZZ_CHECK(state.ring_read <= kRingMask && state.ring_write <= kRingMask);
        FUZZ_CHECK(state.ring_read == before.ring_read);  // only playback pops
        if (!running) {
            FUZZ_CHECK(std::memcmp(state.frames_ring, before.frames_ring, sizeof state.frames_ring) == 0);
            FUZZ_CHECK(state.ring_write == before.ring_write && state.sync_locked == before.sync_locked);
            FUZZ_CHECK(state.buffer_warmed == before.buffer_warmed && state.overruns == before.overruns);
            FUZZ_CHECK(!resubmitted && state.bookkeeping.transfers_in_flight == 0);
            continue;
        }
        // Comparing the whole ring also catches a write outside the rows that were due.
        FUZZ_CHECK(std::memcmp(state.frames_ring, e.ring, sizeof e.ring) == 0);
        FUZZ_CHECK(state.ring_write == e.ring_write);
        FUZZ_CHECK(state.overruns == e.overruns);
        FUZZ_CHECK(state.sync_locked == e.sync_locked);
        FUZZ_CHECK(state.buffer_warmed == e.buffer_warmed);
        FUZZ_CHECK(!state.buffer_warmed || state.sync_locked);
        FUZZ_CHECK(state.last_feedback == e.last_feedback);
        FUZZ_CHECK(state.interval_count == e.interval_count);
        FUZZ_CHECK(state.underruns == before.underruns);
        // Every count in the ring fits the room a playback packet has.
        for (int32_t count : state.frames_ring)
            FUZZ_CHECK(count >= 1 && count <= nominal_frames(config.rate) + 1);
        // The transfer goes back to the device unless the submission was refused.
        FUZZ_CHECK(resubmitted == !refuse);
        // While running, this holds for cancelled and failed transfers as well: the feedback
        // transfer is resubmitted whatever its status.
        FUZZ_CHECK(state.bookkeeping.transfers_in_flight == (resubmitted ? 1 : 0));
        if (refuse) FUZZ_CHECK(!is_running.load() && state.bookkeeping.stream_failed);
        // A refusal in this round must not leave its failure mark for the next, which sets
        // is_running afresh.
        if (!is_running.load()) state.bookkeeping.stream_failed = false;
    }
    FUZZ_CHECK(fuzz_protocol_errors() == protocol_errors);
    libusb_free_transfer(transfer);
    pthread_mutex_destroy(&state.lock);
    // The flag outlives this input and may have ended up false, so it is put back for the next
    // one.
    is_running.store(true);
    return 0;
}
