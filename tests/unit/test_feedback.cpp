// The feedback handler: which packets count as valid feedback, the rows they
// push, the sync and warm-up states with their messages, the interval
// statistics on the monotonic clock, and what becomes of the transfer.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "stream/feedback.h"
#include "queued_messages.h"
#include "stream/frame_ring.h"
#include "stream/rate_tables.h"
#include "sim_probe.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Drives the feedback callback directly, with no event loop: a test sets up the stream state,
// fills one isochronous transfer with packets and calls the handler. Rows pushed to the ring, the
// sync and warm flags, the interval figures and the queued messages are then read back. State
// lives in the fixture and carries over from one completion to the next, so sequences can be
// tested; a case that needs a blank record asks for one first. The handler may resubmit the
// transfer, so each completion notes that and takes it back before the next one. These strings are
// compared in full, newlines included.
const std::string kAcquired = "\nSync Acquired!\n";
const std::string kWarmed = "\nBuffer warmed up. Measuring steady-state performance.\n";
const std::string kBadPacket = "\nSync Lost (Bad Packet)!\n";

// The clock's nanoseconds are cut down to whole microseconds, so 1999 ns becomes 1 us. That gives
// the timeval form the stream state's stamps have, so the two can be compared directly.
struct timeval monotonic_timeval() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

// Expects us to be zero or more and t to be normalised. The microsecond part taken off is below
// one second, so a single borrow is enough: {5, 200000} less 300000 us gives -100000, then {4,
// 900000}.
struct timeval earlier_by(struct timeval t, long us) {
    t.tv_usec -= us % 1000000;
    t.tv_sec -= us / 1000000;
    if (t.tv_usec < 0) {
        t.tv_usec += 1000000;
        t.tv_sec -= 1;
    }
    return t;
}

// The difference runs from a to b, so it is zero or positive exactly when a is not later than b.
bool before_or_same(const struct timeval& a, const struct timeval& b) { return timeval_diff_ms(a, b) >= 0.0; }

// The defaults describe a good three-byte packet, so {48} alone is valid feedback and a test
// spells out a status or length only to break it.
struct packet {
    unsigned char value;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    unsigned int actual_length = 3;
};

// A feedback transfer of up to five packets on a streaming device at
// 48000 Hz (accepted values 46..50), and a stream state as main prepares it.
class FeedbackHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // The run flag is global and outlives a fixture, so it is set here as well as in TearDown;
        // the handler does nothing while it is false.
        is_running.store(true);
        clear_stream_state(state);
        // fresh() begins by destroying the lock, so there has to be an initialised one before it
        // is first called.
        pthread_mutex_init(&state.lock, nullptr);
        fresh();
        sim_probe_set_config("summary=off");
        handle = sim_probe_open_streaming(48000);
        ASSERT_NE(handle, nullptr);
        transfer = libusb_alloc_transfer(kMaxFeedbackPackets);
        ASSERT_NE(transfer, nullptr);
        libusb_fill_iso_transfer(transfer, handle, kFeedbackEndpoint, buffer, sizeof buffer, kMaxFeedbackPackets,
                                 feedback_callback, &state, kTransferTimeoutMs);
        libusb_set_iso_packet_lengths(transfer, kFeedbackPacketBytes);
    }

    // The transfer must be out of the device's hands before it is freed, and the lock goes last,
    // after the transfer and the device that could still lead to it.
    void TearDown() override {
        retire();
        libusb_free_transfer(transfer);
        sim_probe_finish(handle);
        pthread_mutex_destroy(&state.lock);
        is_running.store(true);
    }

    // Takes the transfer back from the device if the handler resubmitted it,
    // without running the handler again.
    void retire() { ASSERT_EQ(sim_probe_take_back(transfer), 0); }

    // Runs the handler on a transfer that ended with status, returning the
    // messages it queued for standard output. It writes nothing itself: the
    // event thread must never wait on a terminal.
    std::string finish_with(libusb_transfer_status status) {
        transfer->status = status;
        CaptureStdout();
        CaptureStderr();
        feedback_callback(transfer);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(GetCapturedStdout(), "");
        // Must be read before retire(), which takes the transfer back and would make it look as if
        // it had never been resubmitted.
        resubmitted = sim_probe_in_flight(transfer) != 0;
        retire();
        const queued_text queued = take_queued(state.messages);
        // Error text is gathered over all completions of a test, while the output text is returned
        // for this one completion only.
        queued_errors += queued.err;
        return queued.out;
    }

    // Lays the packets out at the fixed stride the transfer was set up with and writes only the
    // first byte of each, the one that holds the value. The list may not be longer than the
    // packets allocated in SetUp.
    std::string complete(std::initializer_list<packet> packets) {
        int i = 0;
        for (const packet& p : packets) {
            // The value is written even for a failed or empty packet, so a handler that ignored
            // the status or length would visibly take it in.
            buffer[i * kFeedbackPacketBytes] = p.value;
            transfer->iso_packet_desc[i].status = p.status;
            transfer->iso_packet_desc[i].actual_length = p.actual_length;
            ++i;
        }
        // Descriptors past this count keep what an earlier call left in them; the count is what
        // keeps the handler away from them.
        transfer->num_iso_packets = i;
        return finish_with(LIBUSB_TRANSFER_COMPLETED);
    }

    // Back to the record main prepares, lock and all.
    void fresh() {
        pthread_mutex_destroy(&state.lock);
        clear_stream_state(state);
        pthread_mutex_init(&state.lock, nullptr);
        state.settings.config = find_rate_config(48000);
        state.settings.profile = &state.settings.config->profiles[3];
        // With the largest double as the starting minimum, the first sample is always taken as the
        // new minimum.
        state.interval_min_ms = DBL_MAX;
    }

    // Reading starts at 40 rather than 0, so larger fills wrap round the 128-entry ring: a fill of
    // 100 puts the write index at 140 & 127 = 12.
    void queue_counts(uint32_t fill) {
        state.ring_read = 40;
        state.ring_write = (40 + fill) & kRingMask;
    }

    void set_sync(bool locked, bool warmed) {
        state.sync_locked = locked;
        state.buffer_warmed = warmed;
    }

    stream_state state;
    libusb_device_handle* handle = nullptr;
    libusb_transfer* transfer = nullptr;
    bool resubmitted = false;  // by the last completion handled
    std::string queued_errors;  // queued for standard error so far
    unsigned char buffer[kFeedbackBufferBytes] = {};
};

struct diff_case {
    struct timeval start, end;
    double ms;
};

TEST(TimevalDiff, MillisecondsBetweenTwoTimes) {
    // The second case needs a borrow: 1 s less 800000 us is 200 ms. The last has seconds beyond 32
    // bits and a difference of 1 us; it comes out exact only if the seconds are subtracted before
    // scaling, since a double near 4e12 ms moves in steps of about 0.0005 ms.
    const diff_case cases[] = {
        {{1, 0}, {2, 500000}, 1500.0},
        {{1, 900000}, {2, 100000}, 200.0},
        {{5, 250}, {5, 1250}, 1.0},
        {{2, 500000}, {1, 0}, -1500.0},
        {{0, 0}, {0, 0}, 0.0},
        {{4000000000LL, 0}, {4000000001LL, 1}, 1000.001},
    };
    for (const diff_case& c : cases)
        EXPECT_DOUBLE_EQ(timeval_diff_ms(c.start, c.end), c.ms)
            << c.start.tv_sec << "." << c.start.tv_usec << " -> " << c.end.tv_sec << "." << c.end.tv_usec;
}

struct value_case {
    unsigned char value;
    int row;  // -1: rejected
};

TEST_F(FeedbackHandler, ValuesInsideTheRateRangePushTheirRow) {
    // The row is the value less 46, the lowest accepted at 48000 Hz, so 46 gives row 0 and 50
    // gives row 4; 45 and 51 are the nearest values outside.
    const value_case cases[] = {{46, 0}, {47, 1}, {48, 2}, {50, 4}, {45, -1}, {51, -1}, {0, -1}, {255, -1}};
    for (const value_case& c : cases) {
        // A blank record per value puts the pushed row at the start of the ring, where the loop
        // below looks for it.
        fresh();
        complete({{c.value}});
        // Holds for rejected values too: an out-of-range value is recorded as the last feedback
        // although it pushes nothing.
        EXPECT_EQ(state.last_feedback, c.value) << int(c.value);
        EXPECT_EQ(state.sync_locked, c.row >= 0) << int(c.value);
        if (c.row < 0) {
            EXPECT_TRUE(ring_empty(state)) << int(c.value);
            continue;
        }
        ASSERT_EQ(ring_fill_level(state), 8u) << int(c.value);
        for (int j = 0; j < kPatternLength; ++j)
            EXPECT_EQ(state.frames_ring[j], patterns_48khz[c.row][j]) << int(c.value) << " entry " << j;
    }
}

struct bad_packet_case {
    const char* name;
    libusb_transfer_status status;
    unsigned int actual_length;
};

TEST_F(FeedbackHandler, FailedOrEmptyPacketsAreBadAndLeaveLastFeedback) {
    const bad_packet_case cases[] = {
        {"empty packet", LIBUSB_TRANSFER_COMPLETED, 0},
        {"packet error", LIBUSB_TRANSFER_ERROR, 3},
        {"packet overflow", LIBUSB_TRANSFER_OVERFLOW, 3},
    };
    for (const bad_packet_case& c : cases) {
        fresh();
        set_sync(true, true);
        state.last_feedback = 49;
        // The value, 48, is in range, so only the status or the zero length can make the packet
        // bad.
        EXPECT_EQ(complete({{48, c.status, c.actual_length}}), kBadPacket) << c.name;
        EXPECT_EQ(state.last_feedback, 49) << c.name;
        EXPECT_TRUE(ring_empty(state)) << c.name;
        EXPECT_FALSE(state.sync_locked) << c.name;
        EXPECT_FALSE(state.buffer_warmed) << c.name;
    }
}

TEST_F(FeedbackHandler, BadThirdPacketOfFiveKeepsTheOtherRowsAndLosesSync) {
    set_sync(true, false);
    // One value out of range costs the whole transfer its sync, even with good packets after it,
    // and is reported once. The four good values still push 8 entries each, 32 in all, with no gap
    // where the third would have been.
    const std::string out = complete({{46}, {47}, {51}, {49}, {50}});
    EXPECT_EQ(out, kBadPacket);
    ASSERT_EQ(ring_fill_level(state), 32u);
    const int rows[] = {0, 1, 3, 4};
    for (int r = 0; r < 4; ++r)
        for (int j = 0; j < kPatternLength; ++j)
            EXPECT_EQ(state.frames_ring[r * kPatternLength + j], patterns_48khz[rows[r]][j]) << "row " << r;
    EXPECT_FALSE(state.sync_locked);
    EXPECT_FALSE(state.buffer_warmed);
    EXPECT_EQ(state.last_feedback, 50);
}

TEST_F(FeedbackHandler, LastFeedbackIsTheLastPacketThatCarriedAValue) {
    // The 50 failed and the 46 came with no bytes, so neither carries a value and 49 stands. In
    // the next transfer 60 is out of range but did arrive, so it counts.
    complete({{47}, {49}, {50, LIBUSB_TRANSFER_ERROR}, {46, LIBUSB_TRANSFER_COMPLETED, 0}});
    EXPECT_EQ(state.last_feedback, 49);
    complete({{47}, {60}});
    EXPECT_EQ(state.last_feedback, 60);
    complete({{46}, {48}});
    EXPECT_EQ(state.last_feedback, 48);
}

struct overrun_case {
    uint32_t fill_before;
    uint64_t overruns;
    uint32_t fill_after;
};

TEST_F(FeedbackHandler, PushesAboveTheOverrunLevelAreCountedAndStillWritten) {
    // The fill before the push decides: 112 is still allowed, 113 counts as an overrun. From 120
    // the eight new entries bring the write index round to the read index, so the full ring reads
    // as empty.
    const overrun_case cases[] = {{112, 0, 120}, {113, 1, 121}, {120, 1, 0}};
    for (const overrun_case& c : cases) {
        state.overruns = 0;
        queue_counts(c.fill_before);
        complete({{48}});
        EXPECT_EQ(state.overruns, c.overruns) << "fill " << c.fill_before;
        EXPECT_EQ(ring_fill_level(state), c.fill_after) << "fill " << c.fill_before;
    }
}

struct transition_case {
    const char* name;
    bool locked, warmed;
    uint32_t fill_before;
    bool good;  // one good packet, or one out-of-range packet
    bool locked_after, warmed_after;
    std::string output;
};

TEST_F(FeedbackHandler, SyncAndWarmUpTransitions) {
    // Warm-up is judged after the push, at 80 entries: 72 + 8 warms, 71 + 8 = 79 does not. Once
    // warm, a low ring (8 + 8 = 16) does not undo it; only a loss of sync does. A bad packet while
    // sync is already lost is silent.
    const transition_case cases[] = {
        {"lost, good, stays cold", false, false, 0, true, true, false, kAcquired},
        {"lost, good, reaches 80", false, false, 72, true, true, true, kAcquired + kWarmed},
        {"warming, good, 79", true, false, 71, true, true, false, ""},
        {"warming, good, 80", true, false, 72, true, true, true, kWarmed},
        {"acquired, good", true, true, 100, true, true, true, ""},
        {"acquired, good, ring low", true, true, 8, true, true, true, ""},
        {"warming, bad", true, false, 40, false, false, false, kBadPacket},
        {"acquired, bad", true, true, 96, false, false, false, kBadPacket},
        {"lost, bad", false, false, 96, false, false, false, ""},
    };
    for (const transition_case& c : cases) {
        // Flags and fill are set outright for each case, so no blank record is needed between
        // them.
        set_sync(c.locked, c.warmed);
        queue_counts(c.fill_before);
        EXPECT_EQ(complete({{static_cast<unsigned char>(c.good ? 48 : 40)}}), c.output) << c.name;
        EXPECT_EQ(state.sync_locked, c.locked_after) << c.name;
        EXPECT_EQ(state.buffer_warmed, c.warmed_after) << c.name;
        // Losing sync never empties the ring.
        EXPECT_EQ(ring_fill_level(state), c.fill_before + (c.good ? 8 : 0)) << c.name;
    }
}

struct failure_case {
    const char* name;
    libusb_transfer_status status;
    bool locked, warmed;
    bool loses_sync;
    std::string output;
};

TEST_F(FeedbackHandler, FailedAndCancelledTransfers) {
    // A failure drops both flags, with a message only if sync was held. A cancelled transfer
    // changes neither flag and says nothing, yet is resubmitted like the others while the run goes
    // on.
    const failure_case cases[] = {
        {"timed out while acquired", LIBUSB_TRANSFER_TIMED_OUT, true, true, true,
         "\nSync Lost (URB Error: LIBUSB_TRANSFER_TIMED_OUT)!\n"},
        {"no device while warming", LIBUSB_TRANSFER_NO_DEVICE, true, false, true,
         "\nSync Lost (URB Error: LIBUSB_TRANSFER_NO_DEVICE)!\n"},
        {"error while lost", LIBUSB_TRANSFER_ERROR, false, false, true, ""},
        {"cancelled while acquired", LIBUSB_TRANSFER_CANCELLED, true, true, false, ""},
    };
    for (const failure_case& c : cases) {
        set_sync(c.locked, c.warmed);
        queue_counts(24);
        state.last_feedback = 47;
        EXPECT_EQ(finish_with(c.status), c.output) << c.name;
        EXPECT_EQ(state.sync_locked, c.locked && !c.loses_sync) << c.name;
        EXPECT_EQ(state.buffer_warmed, c.warmed && !c.loses_sync) << c.name;
        EXPECT_EQ(ring_fill_level(state), 24u) << c.name;
        EXPECT_EQ(state.last_feedback, 47) << c.name;
        // No transfer has completed in this test, so a stamp here could only come from a failed or
        // cancelled one.
        EXPECT_FALSE(state.have_feedback_time) << c.name;
        EXPECT_TRUE(resubmitted) << c.name << ": resubmitted while running";
        EXPECT_TRUE(is_running.load()) << c.name;
    }
}

TEST_F(FeedbackHandler, EachLossIsReportedOnceAndTheRingCarriesOverToTheNextLock) {
    std::string out;
    for (int i = 0; i < 12; ++i) out += complete({{48}});
    EXPECT_EQ(out, kAcquired + kWarmed);  // warm at the tenth value (80 counts)
    EXPECT_EQ(ring_fill_level(state), 96u);

    // Only the first of these three failures speaks; the next bad packet and the failed transfer
    // find sync already lost.
    EXPECT_EQ(complete({{52}}), kBadPacket);
    EXPECT_EQ(complete({{52}}), "");
    EXPECT_EQ(finish_with(LIBUSB_TRANSFER_ERROR), "");
    EXPECT_EQ(ring_fill_level(state), 96u);

    // The ring kept its 96 entries, so this one value brings it to 104, above the warm-up level,
    // and both messages come from a single completion.
    EXPECT_EQ(complete({{48}}), kAcquired + kWarmed);
    EXPECT_EQ(ring_fill_level(state), 104u);
    EXPECT_EQ(finish_with(LIBUSB_TRANSFER_STALL), "\nSync Lost (URB Error: LIBUSB_TRANSFER_STALL)!\n");
    EXPECT_EQ(finish_with(LIBUSB_TRANSFER_STALL), "");
}

TEST_F(FeedbackHandler, TimeStampsComeFromTheMonotonicClock) {
    // The stamp is bracketed by two readings of the same clock; one taken from the wall clock
    // would fall outside them.
    const struct timeval before = monotonic_timeval();
    complete({{48}});
    const struct timeval after = monotonic_timeval();
    EXPECT_TRUE(state.have_feedback_time);
    EXPECT_TRUE(before_or_same(before, state.last_feedback_time));
    EXPECT_TRUE(before_or_same(state.last_feedback_time, after));
}

TEST_F(FeedbackHandler, FirstCompletionMeasuresNothingAndTheSecondMeasuresSinceIt) {
    complete({{48}});
    EXPECT_EQ(state.interval_now_ms, 0.0);
    EXPECT_EQ(state.interval_count, 0u);

    // Pretend the first one came 250 ms earlier than it did.
    state.last_feedback_time = earlier_by(state.last_feedback_time, 250000);
    // Copied before the next completion, which overwrites the stamp it measures from.
    const struct timeval first = state.last_feedback_time;
    complete({{48}});
    EXPECT_DOUBLE_EQ(state.interval_now_ms, timeval_diff_ms(first, state.last_feedback_time));
    EXPECT_GE(state.interval_now_ms, 250.0);
    EXPECT_EQ(state.interval_count, 0u) << "no statistics before warm-up";
}

TEST_F(FeedbackHandler, AStampOfZeroSecondsIsAStillRealStamp) {
    // Shortly after boot the monotonic clock reads 0 seconds.
    state.last_feedback_time = {0, 500000};
    // This flag, not a non-zero stamp, says that there is an earlier completion to measure from.
    state.have_feedback_time = true;
    complete({{48}});
    EXPECT_DOUBLE_EQ(state.interval_now_ms, timeval_diff_ms({0, 500000}, state.last_feedback_time));
    EXPECT_GT(state.interval_now_ms, 0.0);
}

TEST_F(FeedbackHandler, StatisticsRestartAtWarmUpAndTheWarmingCompletionGivesNoSample) {
    // Gives the state a real stamp, so that the warming completion has an interval to measure.
    complete({{48}});
    set_sync(true, false);
    queue_counts(72);
    // Leftovers from an earlier warm spell, each unlike its restart value, so a figure that was
    // not reset shows up.
    state.interval_min_ms = 0.5;
    state.interval_max_ms = 9.0;
    state.interval_sum_ms = 30.0;
    state.interval_count = 7;

    const struct timeval cold_stamp = state.last_feedback_time;
    EXPECT_EQ(complete({{48}}), kWarmed);
    EXPECT_EQ(state.interval_count, 0u);
    EXPECT_EQ(state.interval_min_ms, DBL_MAX);
    EXPECT_EQ(state.interval_max_ms, 0.0);
    EXPECT_EQ(state.interval_sum_ms, 0.0);
    // The warming completion's own interval is measured and kept, not reset.
    EXPECT_DOUBLE_EQ(state.interval_now_ms, timeval_diff_ms(cold_stamp, state.last_feedback_time));

    const struct timeval warm_stamp = state.last_feedback_time;
    // The first completion after the warming one gives the first sample, so minimum, maximum and
    // sum all equal that one interval.
    complete({{48}});
    const double first = timeval_diff_ms(warm_stamp, state.last_feedback_time);
    EXPECT_EQ(state.interval_count, 1u);
    EXPECT_DOUBLE_EQ(state.interval_now_ms, first);
    EXPECT_DOUBLE_EQ(state.interval_min_ms, first);
    EXPECT_DOUBLE_EQ(state.interval_max_ms, first);
    EXPECT_DOUBLE_EQ(state.interval_sum_ms, first);
}

TEST_F(FeedbackHandler, StatisticsTakeMinimumMaximumAndSum) {
    set_sync(true, true);
    queue_counts(100);
    // Set by hand so that the first of the three completions already has a predecessor and gives a
    // sample.
    state.have_feedback_time = true;
    // The longest gap comes first and the shortest second, so the last interval is neither and the
    // current figure can't be mistaken for the minimum or maximum.
    const long gaps_us[] = {300000, 100000, 200000};
    double intervals[3];
    for (int i = 0; i < 3; ++i) {
        // Moving the stamp back stands in for waiting. The handler reads the clock a little later,
        // so each interval is at least its gap, and the exact expected value is worked out from
        // the two stamps.
        state.last_feedback_time = earlier_by(monotonic_timeval(), gaps_us[i]);
        const struct timeval previous = state.last_feedback_time;
        complete({{48}});
        intervals[i] = timeval_diff_ms(previous, state.last_feedback_time);
        ASSERT_GE(intervals[i], gaps_us[i] / 1000.0);
    }
    EXPECT_EQ(state.interval_count, 3u);
    EXPECT_DOUBLE_EQ(state.interval_min_ms, intervals[1]);
    EXPECT_DOUBLE_EQ(state.interval_max_ms, intervals[0]);
    EXPECT_DOUBLE_EQ(state.interval_sum_ms, intervals[0] + intervals[1] + intervals[2]);
    EXPECT_DOUBLE_EQ(state.interval_now_ms, intervals[2]);
}

TEST_F(FeedbackHandler, AFailedTransferInBetweenIsSpannedByTheNextInterval) {
    set_sync(true, true);
    queue_counts(100);
    // The first completion of the test has no stamp to measure from, so it adds no sample even
    // though the state is warm.
    complete({{48}});
    const struct timeval first = state.last_feedback_time;
    EXPECT_NE(finish_with(LIBUSB_TRANSFER_TIMED_OUT), "");
    EXPECT_EQ(state.last_feedback_time.tv_sec, first.tv_sec);
    EXPECT_EQ(state.last_feedback_time.tv_usec, first.tv_usec);

    // The interval reaches back over the failed transfer to the last completed one. The ring is
    // still above 80 entries, so this completion locks and warms again at once, and a warming
    // completion leaves the count at zero.
    complete({{48}});
    EXPECT_DOUBLE_EQ(state.interval_now_ms, timeval_diff_ms(first, state.last_feedback_time));
    EXPECT_EQ(state.interval_count, 0u) << "sync was lost, statistics frozen";
}

TEST_F(FeedbackHandler, NothingHappensOnceTheRunHasStopped) {
    const libusb_transfer_status statuses[] = {LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_CANCELLED,
                                               LIBUSB_TRANSFER_ERROR};
    for (libusb_transfer_status status : statuses) {
        set_sync(true, true);
        queue_counts(24);
        is_running.store(false);
        // A packet that would push a row and set the last feedback if it were looked at, so the
        // unchanged state below shows that the handler stopped before it.
        buffer[0] = 48;
        transfer->num_iso_packets = 1;
        transfer->iso_packet_desc[0].status = LIBUSB_TRANSFER_COMPLETED;
        transfer->iso_packet_desc[0].actual_length = 3;
        EXPECT_EQ(finish_with(status), "") << status;
        EXPECT_EQ(ring_fill_level(state), 24u) << status;
        EXPECT_TRUE(state.sync_locked && state.buffer_warmed) << status;
        EXPECT_FALSE(state.have_feedback_time) << status;
        EXPECT_EQ(state.last_feedback, 0) << status;
        EXPECT_FALSE(resubmitted) << status;
        EXPECT_FALSE(is_running.load());
    }
}

TEST_F(FeedbackHandler, ResubmissionKeepsTheInFlightCount) {
    // The transfer is handed to the handler without having been submitted, so the count is set as
    // though it were in flight.
    state.bookkeeping.transfers_in_flight = 1;
    complete({{48}});
    EXPECT_TRUE(resubmitted);
    EXPECT_EQ(state.bookkeeping.transfers_in_flight, 1);
}

TEST_F(FeedbackHandler, ARefusedResubmissionEndsTheRun) {
    state.bookkeeping.transfers_in_flight = 1;
    sim_probe_refuse_next_submissions(1, LIBUSB_ERROR_NO_DEVICE);
    // The packet is handled before the resubmission is tried, so its row stays in the ring. The
    // refusal then queues the error, marks the stream failed, stops the run and takes the transfer
    // off the in-flight count.
    complete({{48}});
    EXPECT_EQ(queued_errors, "\nError resubmitting feedback transfer\n");
    EXPECT_FALSE(is_running.load());
    EXPECT_TRUE(state.bookkeeping.stream_failed);
    EXPECT_FALSE(resubmitted);
    EXPECT_EQ(state.bookkeeping.transfers_in_flight, 0);
    EXPECT_EQ(ring_fill_level(state), 8u) << "the completed transfer was still taken in";
}

}  // namespace
