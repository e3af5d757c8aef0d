// The simulated libusb is as strict as libusb on Linux usbfs: cancellation
// comes back asynchronously and in any order, transfers time out, refused
// submissions schedule nothing, packets fail one by one.
#include <gtest/gtest.h>
#include <libusb.h>

#include <ctime>
#include <string>
#include <vector>

#include "sim_probe.h"

namespace {

// The status is copied when the callback runs, because the transfer itself can be submitted again
// and change. The time comes from the clock the tests read, so the two can be subtracted. The
// pointer is not owned and is good only until the transfer is freed.
struct completion_record {
    libusb_transfer* transfer;
    libusb_transfer_status status;
    int64_t at_us;
};

// Leads the plain callback to the running test's list. It is set in SetUp() and null between
// tests, when record() drops what it is given.
std::vector<completion_record>* g_completions = nullptr;

// Runs inside an event pass. It does not resubmit, so one submission leaves at most one record and
// the tests can count on the size of the list.
void LIBUSB_CALL record(libusb_transfer* t) {
    if (g_completions != nullptr) g_completions->push_back({t, t->status, sim_probe_now_us()});
}

class StrictUsb : public ::testing::Test {
protected:
    libusb_device_handle* handle = nullptr;
    std::vector<libusb_transfer*> transfers;
    // Growing the outer vector moves the inner ones without moving their bytes, so the buffer
    // pointers already stored in earlier transfers stay valid.
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<completion_record> done;

    // Derived fixtures override this to choose their faults. It is called from SetUp() and not
    // from a constructor, where the override would not yet be reached.
    virtual std::string scenario() { return "summary=0"; }
    void SetUp() override {
        const std::string config = scenario();
        sim_probe_set_config(config.c_str());
        handle = sim_probe_open_streaming(48000);
        ASSERT_NE(handle, nullptr);
        g_completions = &done;
    }
    // Cancelling a transfer that is not in flight just returns an error, which is ignored.
    // Transfers are freed after sim_probe_finish(), not while a cancel is underway. The list
    // pointer is cleared last, because completions that arrive during the finish still go through
    // record().
    void TearDown() override {
        for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
        sim_probe_finish(handle);
        for (libusb_transfer* t : transfers) libusb_free_transfer(t);
        g_completions = nullptr;
    }
    // The fixture owns the result and frees it in TearDown(). The length is passed apart from
    // packets and packet size so that a test can make them disagree. feedback(), for example,
    // always has 15 bytes: five packets of 3 fill them, two use only 6.
    libusb_transfer* make(unsigned char endpoint, int packets, int packet_bytes, int length, unsigned timeout_ms) {
        // At least one byte, so that even a zero length gives the transfer a real buffer address.
        buffers.emplace_back(static_cast<size_t>(std::max(length, 1)), 0);
        libusb_transfer* t = libusb_alloc_transfer(packets);
        libusb_fill_iso_transfer(t, handle, endpoint, buffers.back().data(), length, packets, record, nullptr,
                                 timeout_ms);
        libusb_set_iso_packet_lengths(t, static_cast<unsigned>(packet_bytes));
        transfers.push_back(t);
        return t;
    }
    libusb_transfer* playback(unsigned timeout_ms = 1000) { return make(0x02, 40, 72, 40 * 72, timeout_ms); }
    libusb_transfer* feedback(int packets = 2, unsigned timeout_ms = 1000) {
        return make(0x81, packets, 3, 15, timeout_ms);
    }
    // One event pass that waits up to timeout_us. Zero handles only what is already due. The value
    // goes straight into the microseconds field, so it must stay below 1000000.
    void pass(int timeout_us) {
        timeval tv{0, timeout_us};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    // Passes events until count completions have come (at most 3 s).
    void collect(size_t count) {
        // The count is the total since the test began, not the number of new completions:
        // collect(3) after collect(2) waits for one more.
        for (int i = 0; i < 300 && done.size() < count; ++i) pass(10000);
        ASSERT_GE(done.size(), count);
    }
};

// ---- Cancellation -----------------------------------------------------------

class SlowCancel : public StrictUsb {
    std::string scenario() override { return "summary=0,cancel_delay_ms=30,cancel_jitter_ms=0"; }
};

// (A feedback transfer: a playback one plays on meanwhile and may end first.)
TEST_F(SlowCancel, ACancelledTransferComesBackOnlyAfterTheDelay) {
    libusb_transfer* t = feedback(5);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Read before the cancel call, so the measured span can only come out longer than the real one
    // and the lower bound of 30 ms below holds on a slow machine.
    const int64_t cancelled_at = sim_probe_now_us();
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "already being cancelled";
    // A pass without waiting: a transfer handed back at once would show up here, well inside the
    // 30 ms.
    pass(0);
    EXPECT_TRUE(done.empty()) << "came back at once";
    EXPECT_EQ(sim_probe_in_flight(t), 1) << "in flight until it has come back";
    collect(1);
    EXPECT_EQ(done[0].status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_GE(done[0].at_us - cancelled_at, 30000);
    EXPECT_EQ(sim_probe_in_flight(t), 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "no longer in flight";
}

TEST_F(SlowCancel, ResubmittingOrFreeingWhileTheCancelIsUnderwayIsCaught) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    // Taken off the fixture's list first, because TearDown() would otherwise cancel and free a
    // transfer that is already gone.
    transfers.pop_back();
    libusb_free_transfer(t);
    EXPECT_EQ(sim_probe_protocol_errors_of("free_in_flight"), 1u);
}

TEST_F(StrictUsb, ATransferTheDeviceHasDoneCannotBeCancelledAndComesBackCompleted) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    timespec pause{0, 20000000};
    nanosleep(&pause, nullptr);  // its 5 ms are over; no pass has reaped it
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
    collect(1);
    EXPECT_EQ(done[0].status, LIBUSB_TRANSFER_COMPLETED);
}

class JitteryCancel : public StrictUsb {
    // Each cancel takes a delay of its own from a range far wider than the base delay. The fixed
    // seed is part of the scenario, so the order checked below does not hang on chance.
    std::string scenario() override { return "summary=0,cancel_delay_ms=1,cancel_jitter_ms=40,seed=7"; }
};

// All eight are in flight before the first cancel, the four playback transfers being cancelled
// ahead of the four feedback ones. Coming back in cancel order would give exactly the list in
// cancelled.
TEST_F(JitteryCancel, CancelledTransfersComeBackInterleavedNotInCancelOrder) {
    std::vector<libusb_transfer*> cancelled;
    for (int k = 0; k < 4; ++k) cancelled.push_back(playback());
    for (int k = 0; k < 4; ++k) cancelled.push_back(feedback());
    for (libusb_transfer* t : cancelled) ASSERT_EQ(libusb_submit_transfer(t), 0);
    for (libusb_transfer* t : cancelled) ASSERT_EQ(libusb_cancel_transfer(t), 0);
    collect(8);
    std::vector<libusb_transfer*> order;
    for (const completion_record& c : done) order.push_back(c.transfer);
    EXPECT_NE(order, cancelled);
    bool feedback_before_last_playback = false;
    // Looks at every pair for a feedback transfer that came back ahead of a playback one. A
    // different order within one endpoint would satisfy the check above but not this one.
    for (size_t i = 0; i < order.size(); ++i)
        for (size_t j = i + 1; j < order.size(); ++j)
            feedback_before_last_playback |= order[i]->endpoint == 0x81 && order[j]->endpoint == 0x02;
    EXPECT_TRUE(feedback_before_last_playback) << "playback and feedback never interleave";
}

// ---- Timeouts ---------------------------------------------------------------

class SilentFeedback : public StrictUsb {
    std::string scenario() override { return "summary=0,endpoint_silent=0x81@0"; }
};

TEST_F(SilentFeedback, AnUnansweredTransferTimesOutAtItsTimeout) {
    ASSERT_EQ(libusb_submit_transfer(playback()), 0);  // the stream's time starts here
    libusb_transfer* t = feedback(2, 50);
    const int64_t submitted = sim_probe_now_us();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Waits for this one transfer instead of a count, since the playback transfer completes first.
    // The test for an empty list has to come before done.back(), which is undefined on an empty
    // vector.
    for (int i = 0; i < 300 && (done.empty() || done.back().transfer != t); ++i) pass(10000);
    ASSERT_FALSE(done.empty());
    const completion_record& c = done.back();
    ASSERT_EQ(c.transfer, t);
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_GE(c.at_us - submitted, 50000);
    EXPECT_EQ(done.front().status, LIBUSB_TRANSFER_COMPLETED) << "the playback endpoint still answers";
}

class SilentPlayback : public StrictUsb {
    // Silent from 10 ms into the stream, for 100 ms, and answering on either side of that.
    std::string scenario() override { return "summary=0,endpoint_silent=0x02@10+100"; }
};

// The first two transfers cover 0 to 5 and 5 to 10 ms, just ahead of the silence. The third is
// submitted once they are back, and its 60 ms run out before the silence ends at about 110 ms:
// submitted at 12 ms, say, it times out near 72.
TEST_F(SilentPlayback, PacketsStopAndTheStuckTransferTimesOutWhileTheSilenceLasts) {
    libusb_transfer* a = playback(60);
    libusb_transfer* b = playback(60);
    ASSERT_EQ(libusb_submit_transfer(a), 0);  // 5 ms, answered
    ASSERT_EQ(libusb_submit_transfer(b), 0);  // 5..10 ms: answered, its successor is not
    collect(2);
    libusb_transfer* c = playback(60);
    ASSERT_EQ(libusb_submit_transfer(c), 0);
    // Taken after the first two have played, so any packet the device accepted from the third
    // would raise the count.
    const uint64_t played = sim_probe_packets_played();
    collect(3);
    EXPECT_EQ(done[2].transfer, c);
    EXPECT_EQ(done[2].status, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(sim_probe_packets_played(), played) << "a silent endpoint takes no packet";
}

// ---- Refused submissions ------------------------------------------------------

struct refusal_case {
    const char* name;
    unsigned char endpoint;
    // With the fixed 40 packets this gives the bytes the packets need, to be held against length,
    // the bytes the buffer is said to have.
    int packet_bytes;
    int length;
    int expected;
};

// StrictUsb is already a gtest fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class Refusals : public StrictUsb, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusals, AreRefusedAsUsbfsRefusesThemAndScheduleNothing) {
    const refusal_case& c = GetParam();
    libusb_transfer* t = make(c.endpoint, 40, c.packet_bytes, c.length, 1000);
    EXPECT_EQ(libusb_submit_transfer(t), c.expected);
    // No event pass has run since the submission, so an accepted transfer must still be in flight,
    // and a refused one must not have left anything behind.
    EXPECT_EQ(sim_probe_in_flight(t), c.expected == 0 ? 1 : 0);
}

// On 0x02 a packet of 168 bytes is accepted and one of 180 refused. Forty packets of 72 need 2880
// bytes: a buffer of 2879 is one short, while 3840 is merely longer than needed. The feedback case
// has 160 bytes for 40 packets of 4, so only the packet size can be the cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(refusal_case{"packet_over_the_room", 0x02, 180, 180 * 40, LIBUSB_ERROR_INVALID_PARAM},
                      refusal_case{"packets_past_the_buffer", 0x02, 72, 72 * 40 - 1, LIBUSB_ERROR_INVALID_PARAM},
                      refusal_case{"buffer_longer_than_the_packets", 0x02, 72, 3840, 0},
                      refusal_case{"feedback_packet_over_the_room", 0x81, 4, 160, LIBUSB_ERROR_INVALID_PARAM},
                      refusal_case{"largest_packet_fits", 0x02, 168, 168 * 40, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class NthSubmissionRefused : public StrictUsb {
    std::string scenario() override { return "summary=0,submit_error=3:NO_MEM,feedback_submit_error=2:IO"; }
};

// Two counts run side by side. p1, f1 and p2 are submissions one to three, so p2 gets NO_MEM. f1
// and f2 are the first and second on 0x81, so f2 gets IO.
TEST_F(NthSubmissionRefused, TheChosenSubmissionsGetTheChosenErrors) {
    libusb_transfer* p1 = playback();
    libusb_transfer* f1 = feedback();
    libusb_transfer* p2 = playback();
    libusb_transfer* f2 = feedback();
    EXPECT_EQ(libusb_submit_transfer(p1), 0);
    EXPECT_EQ(libusb_submit_transfer(f1), 0);
    EXPECT_EQ(libusb_submit_transfer(p2), LIBUSB_ERROR_NO_MEM);  // third of either endpoint
    EXPECT_EQ(libusb_submit_transfer(f2), LIBUSB_ERROR_IO);      // second on 0x81
    EXPECT_EQ(sim_probe_in_flight(p2) + sim_probe_in_flight(f2), 0);
    // The error belongs to one submission and not to the transfer: the same transfer, submitted
    // again, is accepted.
    EXPECT_EQ(libusb_submit_transfer(p2), 0);
}

// Pulled 2 ms into the first transfer's 5 ms, so that it is in flight
// whenever the test thread got to submit it. (At 5 ms the pull and the
// transfer's end could fall on the same microsecond, and then the transfer
// completes first.)
class Unplugged : public StrictUsb {
    std::string scenario() override { return "summary=0,unplug_at=2"; }
};

TEST_F(Unplugged, EverySubmissionAfterTheUnplugFindsNoDevice) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    collect(1);
    EXPECT_EQ(done[0].status, LIBUSB_TRANSFER_NO_DEVICE);
    // Tries the transfer that has just come back and then a fresh one on the other endpoint, so
    // the refusal depends on neither the transfer nor the endpoint.
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(feedback()), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(sim_probe_in_flight_count(), 0);
}

// ---- Per-packet status ----------------------------------------------------------

class LostPackets : public StrictUsb {
    // The playback fault covers three packets from number 0 on, the feedback fault the first
    // packet only.
    std::string scenario() override { return "summary=0,playback_packet_error=0*3,feedback_empty=0"; }
};

// Losing packets does not fail the transfer: its own status stays completed and the loss shows
// only packet by packet. The total counts what went through, 40 - 3 = 37 packets or 2664 bytes.
TEST_F(LostPackets, PlaybackCompletesWithFailedPacketsThatNeverReachTheDevice) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    collect(1);
    EXPECT_EQ(done[0].status, LIBUSB_TRANSFER_COMPLETED);
    for (int i = 0; i < 40; ++i) {
        const bool lost = i < 3;
        EXPECT_EQ(t->iso_packet_desc[i].status, lost ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED) << i;
        EXPECT_EQ(t->iso_packet_desc[i].actual_length, lost ? 0u : 72u) << i;
    }
    EXPECT_EQ(t->actual_length, 37 * 72);
    EXPECT_EQ(sim_probe_missing_packets(), 3u) << "the device heard three gaps";
}

TEST_F(LostPackets, AnEmptyFeedbackPacketComesBeforeAGoodOneAtItsOwnOffset) {
    ASSERT_EQ(libusb_submit_transfer(playback()), 0);
    libusb_transfer* t = feedback(5);
    // A pattern in place of zeros, so that bytes nobody wrote can be recognised. buffers.back() is
    // the feedback buffer only because that transfer was made last, and it must be filled before
    // the submission.
    std::fill(buffers.back().begin(), buffers.back().end(), 0xee);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Asks about this transfer itself, because the playback transfer also completes and a count of
    // completions could be met by the wrong one.
    for (int i = 0; i < 300 && sim_probe_in_flight(t); ++i) pass(10000);
    ASSERT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->iso_packet_desc[0].actual_length, 0u);
    EXPECT_EQ(t->buffer[0], 0xee) << "an empty packet's bytes are left alone";
    // Packet i is read at byte 3 * i, so packet 1 starts at 3 although packet 0 brought nothing.
    // Data packed together would have started at byte 0 and overwritten the pattern checked above.
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(t->iso_packet_desc[i].actual_length, 3u) << i;
        EXPECT_EQ(t->buffer[3 * i], 48) << i;
    }
}

}  // namespace
