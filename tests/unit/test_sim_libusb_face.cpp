// The simulated libusb keeps the library's documented semantics that the
// streaming engine relies on: when callbacks run, what cancel returns and
// when a cancelled transfer comes back.
#include <gtest/gtest.h>
#include <libusb.h>

#include <thread>
#include <vector>

#include "sim_probe.h"

namespace {

struct callback_log {
    int calls = 0;
    libusb_transfer_status last_status = LIBUSB_TRANSFER_COMPLETED;
    std::thread::id thread;
    bool inside_event_pass = false;
    bool* in_pass_flag = nullptr;
    bool resubmit = false;
    int refused_resubmissions = 0;
    int no_device = 0;
    // Playback packets reported sent (completed, actual_length their length),
    // transfers that came back with both sent and unsent packets, and packets
    // whose report usbfs would not give.
    int sent_packets = 0;
    int partly_sent = 0;
    int impossible_packets = 0;
};

// usbfs reports each packet of an isochronous transfer: one the host
// controller sent completes with its whole length; one never sent (the
// transfer taken back, the device gone) has actual_length 0 and a failed
// status, and none after it in the queue was sent either.
void note_packets(callback_log& log, const libusb_transfer& t) {
    if (t.endpoint != 0x02) return;
    bool unsent_seen = false, sent_seen = false;
    for (int i = 0; i < t.num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& d = t.iso_packet_desc[i];
        if (d.status == LIBUSB_TRANSFER_COMPLETED) {
            sent_seen = true;
            ++log.sent_packets;
            if (d.actual_length != d.length || unsent_seen) ++log.impossible_packets;
        } else {
            unsent_seen = true;
            if (d.actual_length != 0) ++log.impossible_packets;
        }
    }
    if (sent_seen && unsent_seen) ++log.partly_sent;
}

void LIBUSB_CALL record_callback(libusb_transfer* t) {
    callback_log* log = static_cast<callback_log*>(t->user_data);
    ++log->calls;
    log->last_status = t->status;
    log->thread = std::this_thread::get_id();
    log->inside_event_pass = log->in_pass_flag != nullptr && *log->in_pass_flag;
    note_packets(*log, *t);
    if (log->resubmit && t->status == LIBUSB_TRANSFER_COMPLETED && libusb_submit_transfer(t) != 0)
        ++log->refused_resubmissions;
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) ++log->no_device;
}

class SimFace : public ::testing::Test {
protected:
    libusb_device_handle* handle = nullptr;
    std::vector<libusb_transfer*> transfers;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(40 * 8 * 12, 0);
    unsigned char feedback_buffer[15] = {};
    callback_log log;
    bool in_pass = false;

    virtual const char* scenario() { return "summary=0"; }
    void SetUp() override {
        sim_probe_set_config(scenario());
        handle = sim_probe_open_streaming(48000);
        ASSERT_NE(handle, nullptr);
        log.in_pass_flag = &in_pass;
    }
    void TearDown() override {
        for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
        sim_probe_finish(handle);
        for (libusb_transfer* t : transfers) libusb_free_transfer(t);
    }
    libusb_transfer* playback() {
        libusb_transfer* t = libusb_alloc_transfer(40);
        libusb_fill_iso_transfer(t, handle, 0x02, buffer.data(), static_cast<int>(buffer.size()), 40, record_callback,
                                 &log, 1000);
        libusb_set_iso_packet_lengths(t, 72);
        transfers.push_back(t);
        return t;
    }
    libusb_transfer* feedback() {
        libusb_transfer* t = libusb_alloc_transfer(2);
        libusb_fill_iso_transfer(t, handle, 0x81, feedback_buffer, 15, 2, record_callback, &log, 1000);
        libusb_set_iso_packet_lengths(t, 3);
        transfers.push_back(t);
        return t;
    }
    void pass(int timeout_us) {
        timeval tv{0, timeout_us};
        in_pass = true;
        EXPECT_EQ(libusb_handle_events_timeout_completed(nullptr, &tv, nullptr), 0);
        in_pass = false;
    }
};

TEST_F(SimFace, AllocatedTransferIsZeroedWithRoomForItsPackets) {
    libusb_transfer* t = libusb_alloc_transfer(40);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->num_iso_packets, 0);
    EXPECT_EQ(t->buffer, nullptr);
    EXPECT_EQ(t->callback, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(t->iso_packet_desc[i].length, 0u);
    t->iso_packet_desc[39].length = 72;  // writable, so really allocated
    libusb_free_transfer(t);
    libusb_free_transfer(nullptr);
}

TEST_F(SimFace, CallbackRunsInsideTheEventPassOnTheCallingThread) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_EQ(sim_probe_in_flight(t), 1);
    for (int i = 0; i < 100 && log.calls == 0; ++i) pass(20000);
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.last_status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_TRUE(log.inside_event_pass);
    EXPECT_EQ(log.thread, std::this_thread::get_id());
    EXPECT_EQ(sim_probe_in_flight(t), 0);
    EXPECT_EQ(t->actual_length, 40 * 72);
}

TEST_F(SimFace, FeedbackPacketsLieWhereLibusbPutsThem) {
    libusb_transfer* t = feedback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    for (int i = 0; i < 100 && log.calls == 0; ++i) pass(20000);
    ASSERT_EQ(log.calls, 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(t->iso_packet_desc[i].status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(t->iso_packet_desc[i].actual_length, 3u);
        EXPECT_EQ(feedback_buffer[3 * i], 48);
    }
}

TEST_F(SimFace, CancelledTransferCompletesInALaterPassNotInsideCancel) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(sim_probe_in_flight(t), 1);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "already being cancelled";
    pass(100000);
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.last_status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(sim_probe_in_flight(t), 0);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND) << "no longer in flight";
}

TEST_F(SimFace, CancelOfATransferNeverSubmittedIsNotFound) {
    EXPECT_EQ(libusb_cancel_transfer(playback()), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(SimFace, ResubmittingATransferInFlightIsBusyAndRecorded) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(sim_probe_protocol_errors_of("resubmit_in_flight"), 1u);
}

TEST_F(SimFace, FreeingATransferInFlightIsRecordedAndTheDeviceLetsGoOfIt) {
    libusb_transfer* t = playback();
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    transfers.pop_back();
    libusb_free_transfer(t);  // kept by the simulation, never touched again
    EXPECT_EQ(sim_probe_protocol_errors_of("free_in_flight"), 1u);
    EXPECT_EQ(sim_probe_in_flight_count(), 0);
}

TEST_F(SimFace, RefusedSubmissionsReturnTheChosenError) {
    sim_probe_refuse_next_submissions(1, LIBUSB_ERROR_IO);
    libusb_transfer* t = playback();
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO);
    EXPECT_EQ(sim_probe_in_flight(t), 0);
    EXPECT_EQ(libusb_submit_transfer(t), 0);
}

TEST_F(SimFace, ACallbackMayResubmitItsOwnTransfer) {
    log.resubmit = true;
    for (int k = 0; k < 4; ++k) ASSERT_EQ(libusb_submit_transfer(playback()), 0);
    while (log.calls < 12) pass(100000);
    EXPECT_EQ(sim_probe_in_flight_count(), 4);  // every completed one went back
    EXPECT_EQ(sim_probe_protocol_errors(), 0u);
    EXPECT_GE(sim_probe_packets_played(), 12u * 40u);
}

class SimUnplug : public SimFace {
    const char* scenario() override { return "summary=0,unplug_at=32.3"; }
};

TEST_F(SimUnplug, TransfersInFlightEndWithNoDeviceAndLaterCallsFail) {
    log.resubmit = true;
    for (int k = 0; k < 4; ++k) ASSERT_EQ(libusb_submit_transfer(playback()), 0);
    while (log.no_device < 4) pass(100000);
    // What completed before the unplug was resubmitted to a device still there.
    EXPECT_EQ(log.refused_resubmissions, 0);
    // The one being played when the device went comes back with the packets
    // it had sent and the rest unsent: exactly the packets the device played.
    EXPECT_EQ(log.impossible_packets, 0);
    EXPECT_EQ(log.partly_sent, 1);
    EXPECT_EQ(static_cast<uint64_t>(log.sent_packets), sim_probe_packets_played());
    EXPECT_EQ(sim_probe_in_flight_count(), 0);
    EXPECT_EQ(libusb_submit_transfer(transfers[0]), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace
