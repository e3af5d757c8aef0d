// The simulated device's own behaviour where it is not obvious: its feedback
// follows its clock, its FIFO counts what a listener would hear, and it
// refuses requests it does not know. Driven directly with explicit times.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "device_model.h"

namespace {

int register_value(int rate) {
    switch (rate) {
    case 44100: return 0x1000;
    case 48000: return 0x1002;
    case 88200: return 0x1008;
    default: return 0x100a;
    }
}

// The configuration a working host performs, straight on the model.
void configure(device_model& m, int rate) {
    ASSERT_EQ(model_open(m, 0), 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(model_detach_kernel_driver(m, i), 0);
        ASSERT_EQ(model_claim_interface(m, i), 0);
        ASSERT_EQ(model_set_alt_setting(m, i, 1), 0);
    }
    uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16)};
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0086, bytes, 3), 3);
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0002, bytes, 3), 3);
    ASSERT_EQ(model_control(m, 0, 0x40, 0x41, static_cast<uint16_t>(register_value(rate)), 0x0101, nullptr, 0), 0);
    ASSERT_EQ(model_control(m, 0, 0x40, 0x49, 0x0030, 0x0000, nullptr, 0), 0);
    ASSERT_TRUE(m.streaming_enabled);
}

struct model_fixture : ::testing::Test {
    device_model m;
    sim_config config;
    std::vector<model_completion> done;
    std::vector<uint8_t> silence = std::vector<uint8_t>(40 * 14 * 12, 0);
    int keys[16] = {};

    void start(int rate) {
        config.summary = false;
        model_begin(m, config);
        configure(m, rate);
    }
    void TearDown() override { model_end(m, 0); }

    // Runs to time us and collects what an event pass there would deliver.
    void pass_at(int64_t us) {
        model_advance(m, us);
        model_begin_pass(m);
        model_take_due(m, done);
    }
};

// ---- Feedback follows the device clock ----

struct clock_case {
    int rate;
    double ppm;
};

class FeedbackAverage : public model_fixture, public ::testing::WithParamInterface<clock_case> {};

TEST_P(FeedbackAverage, OneSecondOfFeedbackSumsToTheClock) {
    config.rate_ppm = GetParam().ppm;
    config.feedback_jitter = 2;
    start(GetParam().rate);
    std::vector<int> lengths(5, 3);
    int64_t total = 0;
    int packets = 0;
    // Four 5-packet transfers in flight, each resubmitted as it completes.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(model_submit(m, 0, &keys[k], 1, 0x81, 5, lengths.data(), 15, nullptr), 0);
    for (int64_t us = 1000; packets < 1000; us += 1000) {
        pass_at(us);
        for (const model_completion& c : done) {
            ASSERT_EQ(c.status, 0);
            for (const model_packet_result& p : c.packets) {
                ASSERT_EQ(p.actual_length, 3);
                if (packets++ < 1000) total += p.value;
            }
            ASSERT_EQ(model_submit(m, us, c.key, 1, 0x81, 5, lengths.data(), 15, nullptr), 0);
        }
        done.clear();
    }
    const double expected = GetParam().rate * (1.0 + GetParam().ppm / 1e6);
    // The fraction carried and the jitter carried each move the sum by at most a couple of frames.
    EXPECT_NEAR(static_cast<double>(total), expected, 4.0);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndDrift, FeedbackAverage,
                         ::testing::Values(clock_case{44100, 0}, clock_case{48000, 0}, clock_case{88200, 0},
                                           clock_case{96000, 0}, clock_case{44100, 1000}, clock_case{48000, -1000},
                                           clock_case{88200, -1000}, clock_case{96000, 1000}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + (info.param.ppm < 0 ? "_minus" : "_plus") +
                                    std::to_string(static_cast<int>(std::fabs(info.param.ppm))) + "ppm";
                         });

// Jitter of one frame keeps every value within one frame of what the clock
// consumed in its millisecond: 48 exactly at 48000 Hz, so 47..49 only.
TEST_F(model_fixture, JitterOfOneFrameStaysWithinOneFrameOfTheClock) {
    config.feedback_jitter = 1;
    start(48000);
    std::vector<int> lengths(5, 3);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(model_submit(m, 0, &keys[k], 1, 0x81, 5, lengths.data(), 15, nullptr), 0);
    int packets = 0, low = 255, high = 0;
    for (int64_t us = 1000; packets < 5000; us += 1000) {
        pass_at(us);
        for (const model_completion& c : done) {
            for (const model_packet_result& p : c.packets) {
                ++packets;
                low = std::min(low, static_cast<int>(p.value));
                high = std::max(high, static_cast<int>(p.value));
            }
            ASSERT_EQ(model_submit(m, us, c.key, 1, 0x81, 5, lengths.data(), 15, nullptr), 0);
        }
        done.clear();
    }
    EXPECT_EQ(low, 47);
    EXPECT_EQ(high, 49);
}

// ---- FIFO accounting ----

class FifoGlitches : public model_fixture {
protected:
    // Submits one 40-packet transfer of frames_per_packet frames (audio when loud).
    int submit_playback(int key, int64_t now, int frames_per_packet, bool loud) {
        std::vector<int> lengths(40, frames_per_packet * 12);
        std::vector<uint8_t> data(static_cast<size_t>(40 * frames_per_packet * 12), 0);
        for (size_t f = 0; loud && f < data.size(); f += 12) data[f] = 0x55;
        return model_submit(m, now, &keys[key], 1, 0x02, 40, lengths.data(), static_cast<int>(data.size()),
                            data.data());
    }
    // Keeps four transfers circulating up to time end_us, resubmitting as each completes.
    void circulate(int64_t from_us, int64_t end_us, int frames_per_packet, bool loud) {
        for (int64_t us = from_us; us <= end_us; us += 500) {
            pass_at(us);
            for (const model_completion& c : done) {
                const int key = static_cast<int>(static_cast<int*>(c.key) - keys);
                ASSERT_EQ(submit_playback(key, us, frames_per_packet, loud), 0);
            }
            done.clear();
        }
    }
};

TEST_F(FifoGlitches, PacketsAtTheClockRatePlayWithoutAGlitch) {
    start(48000);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(submit_playback(k, 0, 6, true), 0);
    circulate(500, 500000, 6, true);
    EXPECT_EQ(m.glitches.underflow + m.glitches.overflow + m.glitches.missing_packet, 0u);
    EXPECT_EQ(m.protocol_error_total, 0u);
    EXPECT_NEAR(static_cast<double>(m.frames_played), 24000.0, 100.0);
    EXPECT_GT(m.audio_frames, 23000u);
}

TEST_F(FifoGlitches, AGapInThePacketStreamIsMissingPacketsThenAnUnderflow) {
    config.iso_threshold_us = 0;  // the gap is then exactly the lateness
    start(48000);
    ASSERT_EQ(submit_playback(0, 0, 6, true), 0);  // microframes 0..39
    pass_at(5000);
    ASSERT_EQ(done.size(), 1u);
    done.clear();
    // Resubmitted 10 microframes late: 10 microframes without a packet.
    ASSERT_EQ(submit_playback(0, 6250, 6, true), 0);
    pass_at(11250);  // the end of the late transfer's last microframe
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(m.glitches.missing_packet, 10u);
    EXPECT_EQ(m.glitches_since_audio.missing_packet, 10u);
    EXPECT_GE(m.glitches.underflow, 1u);
    EXPECT_EQ(m.glitches.overflow, 0u);
}

TEST_F(FifoGlitches, SilenceAfterTheLastPacketIsTheEndOfTheStreamNotAGlitch) {
    config.iso_threshold_us = 0;
    start(48000);
    ASSERT_EQ(submit_playback(0, 0, 6, true), 0);
    pass_at(5000);
    ASSERT_EQ(done.size(), 1u);
    pass_at(20000);  // nothing more is sent: the stream has ended
    EXPECT_EQ(m.glitches.missing_packet + m.glitches.underflow, 0u);
    EXPECT_GT(m.pending_glitches.missing_packet, 0u);
    ASSERT_EQ(submit_playback(0, 20000, 6, true), 0);  // ... unless it goes on after all
    pass_at(25000);
    EXPECT_EQ(m.glitches.missing_packet, 120u);  // microframes 40..159
    EXPECT_GE(m.glitches.underflow, 1u);
}

// The host controller's scheduling threshold (1 ms): a transfer queued
// behind a running queue less than that before its end has the packets it
// came too late for missed (status error, length 0, never in the FIFO),
// the rest play in their own microframes; one queued in time loses nothing;
// one into an empty queue starts at the first frame the threshold allows.
TEST_F(FifoGlitches, PacketsQueuedLaterThanTheHostControllersThresholdAreMissed) {
    start(48000);
    // Into the empty queue at 100 us: microframe 9 is the first 1 ms allows,
    // the transfer starts at the next frame, microframe 16, and ends at 56 (7 ms).
    ASSERT_EQ(submit_playback(0, 100, 6, true), 0);
    pass_at(5500);
    EXPECT_EQ(m.packets_played, 28u);  // microframes 16..43
    // Queued 1.5 ms before the queue's end: in time; it ends at 96 (12 ms).
    ASSERT_EQ(submit_playback(1, 5500, 6, true), 0);
    pass_at(11500);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(m.packets_played, 40u + 36u);
    EXPECT_EQ(m.glitches.missing_packet, 0u);
    done.clear();
    // Queued 0.5 ms before the queue's end: its first 4 packets are missed.
    ASSERT_EQ(submit_playback(2, 11500, 6, true), 0);
    pass_at(17000);
    ASSERT_EQ(done.size(), 2u);
    int missed = 0;
    for (size_t i = 0; i < done[1].packets.size(); ++i) {
        const model_packet_result& p = done[1].packets[i];
        if (p.status != LIBUSB_TRANSFER_COMPLETED) {
            ++missed;
            EXPECT_LT(i, 4u);
            EXPECT_EQ(p.actual_length, 0);
        }
    }
    for (const model_packet_result& p : done[0].packets) EXPECT_EQ(p.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(missed, 4);
    EXPECT_EQ(m.glitches.missing_packet, 4u);
}

// A cancelled playback transfer plays on until the host controller has
// stopped the endpoint for it (cancel_delay_ms later), loses the rest, and
// the transfer queued behind it plays at its own time: the gap is heard.
// One that reaches its end first comes back cancelled with every packet.
TEST_F(FifoGlitches, ACancelledTransferPlaysUntilItIsStoppedAndTheQueueBehindPlaysOn) {
    config.iso_threshold_us = 0;
    config.cancel_delay_ms = 1;
    config.cancel_jitter_ms = 0;
    start(48000);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(submit_playback(k, 0, 6, true), 0);  // microframes 0..159
    pass_at(6000);  // transfer 0 is back, transfer 1 is at its 8th packet
    done.clear();
    ASSERT_EQ(model_cancel(m, 6000, &keys[1]), 0);
    EXPECT_EQ(model_cancel(m, 6000, &keys[1]), LIBUSB_ERROR_NOT_FOUND) << "already being cancelled";
    pass_at(14000);
    ASSERT_EQ(model_cancel(m, 14000, &keys[2]), 0);  // 1 ms before its end
    pass_at(21000);
    ASSERT_EQ(done.size(), 3u);
    for (const model_completion& c : done) {
        const int key = static_cast<int>(static_cast<int*>(c.key) - keys);
        int played = 0;
        for (const model_packet_result& p : c.packets) played += p.actual_length > 0 ? 1 : 0;
        SCOPED_TRACE(key);
        EXPECT_EQ(c.status, key == 3 ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_CANCELLED);
        EXPECT_EQ(played, key == 1 ? 16 : 40);  // transfer 1: microframes 40..55 until the stop at 7 ms
        if (key == 1) {
            for (int i = 0; i < 40; ++i) EXPECT_EQ(c.packets[static_cast<size_t>(i)].actual_length > 0, i < 16) << i;
        }
    }
    EXPECT_EQ(m.glitches.missing_packet, 24u);  // microframes 56..79, then transfer 2 went on
    EXPECT_EQ(m.protocol_error_total, 0u);
}

TEST_F(FifoGlitches, TooManyFramesOverflowTheFifo) {
    start(48000);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(submit_playback(k, 0, 7, true), 0);
    circulate(500, 200000, 7, true);
    EXPECT_GT(m.glitches.overflow, 0u);
    EXPECT_EQ(m.glitches.missing_packet, 0u);
    EXPECT_EQ(m.protocol_error_total, 0u);  // 7 frames is nominal + 1: allowed
}

TEST_F(FifoGlitches, GlitchesBeforeTheFirstAudioDoNotCountAsAudible) {
    start(48000);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(submit_playback(k, 0, 5, false), 0);  // silence, too slow
    circulate(500, 100000, 5, false);
    EXPECT_GT(m.glitches.underflow, 0u);
    EXPECT_FALSE(m.audio_started);
    EXPECT_EQ(m.glitches_since_audio.underflow, 0u);
}

// ---- Packet checks ----

struct bad_packet_case {
    const char* kind;
    int length;       // of packet 0
    int total_length; // of the transfer
    bool dirty_padding;
    int result;       // of the submission: libusb and usbfs refuse some outright
};

class PacketChecks : public model_fixture, public ::testing::WithParamInterface<bad_packet_case> {};

TEST_P(PacketChecks, EachFaultIsRecordedUnderItsKind) {
    start(48000);
    const bad_packet_case& c = GetParam();
    std::vector<int> lengths(40, 72);
    lengths[0] = c.length;
    std::vector<uint8_t> data(40 * 14 * 12, 0);
    if (c.dirty_padding) data[12 + 7] = 1;  // frame 1, slot 3
    ASSERT_EQ(model_submit(m, 0, &keys[0], 1, 0x02, 40, lengths.data(), c.total_length, data.data()), c.result);
    EXPECT_EQ(m.protocol_errors[c.kind], 1u);
    EXPECT_EQ(m.protocol_error_total, 1u);
    EXPECT_EQ(model_in_flight(m, &keys[0]), c.result == 0);  // a refused transfer is not scheduled
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PacketChecks,
    ::testing::Values(bad_packet_case{"packet_not_whole_frames", 70, 6720, false, 0},
                      bad_packet_case{"packet_too_long", 180, 6720, false, LIBUSB_ERROR_INVALID_PARAM},
                      bad_packet_case{"packet_too_many_frames", 96, 6720, false, 0},
                      bad_packet_case{"packets_exceed_transfer_length", 72, 2000, false, LIBUSB_ERROR_INVALID_PARAM},
                      bad_packet_case{"frame_padding_not_zero", 72, 6720, true, 0}),
    [](const auto& info) { return std::string(info.param.kind); });

// ---- Control requests ----

struct control_case {
    const char* what;
    uint8_t type, request;
    uint16_t value, index, length;
    const char* kind;
};

class ControlRejection : public model_fixture, public ::testing::WithParamInterface<control_case> {};

TEST_P(ControlRejection, WrongFieldsStall) {
    config.summary = false;
    model_begin(m, config);
    const control_case& c = GetParam();
    uint8_t data[4] = {0x80, 0xbb, 0x00, 0};
    EXPECT_EQ(model_control(m, 0, c.type, c.request, c.value, c.index, data, c.length), -9) << c.what;
    EXPECT_EQ(m.protocol_errors[c.kind], 1u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ControlRejection,
    ::testing::Values(control_case{"status read as OUT", 0x40, 0x49, 0x0000, 0x0000, 1, "bad_request_field"},
                      control_case{"mode with wrong value", 0x40, 0x49, 0x0011, 0x0000, 0, "bad_request_field"},
                      control_case{"rate on wrong endpoint", 0x22, 0x01, 0x0100, 0x0082, 3, "bad_request_field"},
                      control_case{"rate with 4 bytes", 0x22, 0x01, 0x0100, 0x0002, 4, "bad_request_field"},
                      control_case{"register with wrong index", 0x40, 0x41, 0x0d04, 0x0100, 0, "bad_request_field"},
                      control_case{"unknown rate register", 0x40, 0x41, 0x1004, 0x0101, 0, "bad_request_field"},
                      control_case{"unknown vendor request", 0x40, 0x42, 0x0000, 0x0000, 0, "unknown_request"},
                      control_case{"standard request", 0x00, 0x09, 0x0001, 0x0000, 0, "unknown_request"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name) if (ch == ' ') ch = '_';
        return name;
    });

TEST_F(model_fixture, RateDataMustBeASupportedRate) {
    config.summary = false;
    model_begin(m, config);
    uint8_t odd_rate[3] = {0x22, 0x56, 0x00};  // 22050
    EXPECT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0002, odd_rate, 3), -9);
    EXPECT_EQ(m.protocol_errors["bad_request_data"], 1u);
}

TEST_F(model_fixture, StreamingNeedsAgreeingRatesAndClaimedInterfaces) {
    config.summary = false;
    model_begin(m, config);
    ASSERT_EQ(model_open(m, 0), 1);
    uint8_t r48[3] = {0x80, 0xbb, 0x00}, r96[3] = {0x00, 0x77, 0x01};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(model_detach_kernel_driver(m, i), 0);
        ASSERT_EQ(model_claim_interface(m, i), 0);
        ASSERT_EQ(model_set_alt_setting(m, i, 1), 0);
    }
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0086, r96, 3), 3);
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0002, r48, 3), 3);
    ASSERT_EQ(model_control(m, 0, 0x40, 0x41, 0x1002, 0x0101, nullptr, 0), 0);
    EXPECT_EQ(model_control(m, 0, 0x40, 0x49, 0x0030, 0x0000, nullptr, 0), -9);
    EXPECT_FALSE(m.streaming_enabled);
    std::vector<int> lengths(40, 72);
    EXPECT_EQ(model_submit(m, 0, &keys[0], 1, 0x02, 40, lengths.data(), 2880, silence.data()), -1);
    EXPECT_EQ(m.protocol_errors["iso_before_streaming"], 1u);
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0086, r48, 3), 3);
    EXPECT_EQ(model_control(m, 0, 0x40, 0x49, 0x0030, 0x0000, nullptr, 0), 0);
    EXPECT_TRUE(m.streaming_enabled);
}

// The device configured for another rate: refused while a transfer is in
// flight on its endpoints; once every one is collected it starts again at
// the new rate, its feedback that rate's.
TEST_F(model_fixture, AnotherRateOnlyOnceEveryTransferIsCollected) {
    start(48000);
    std::vector<int> lengths(5, 3);
    ASSERT_EQ(model_submit(m, 0, &keys[0], 1, 0x81, 5, lengths.data(), 15, nullptr), 0);
    uint8_t r44[3] = {0x44, 0xac, 0x00};
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0086, r44, 3), 3);
    ASSERT_EQ(model_control(m, 0, 0x22, 0x01, 0x0100, 0x0002, r44, 3), 3);
    ASSERT_EQ(model_control(m, 0, 0x40, 0x41, 0x1000, 0x0101, nullptr, 0), 0);
    EXPECT_EQ(model_control(m, 1000, 0x40, 0x49, 0x0030, 0x0000, nullptr, 0), -9);
    EXPECT_EQ(m.protocol_errors["enable_streaming_not_ready"], 1u);
    EXPECT_EQ(m.rate, 48000);
    ASSERT_EQ(model_cancel(m, 2000, &keys[0]), 0);
    pass_at(10000);
    pass_at(10100);
    ASSERT_EQ(model_in_flight_count(m), 0);
    EXPECT_EQ(model_control(m, 11000, 0x40, 0x49, 0x0030, 0x0000, nullptr, 0), 0);
    EXPECT_EQ(m.rate, 44100);
    EXPECT_EQ(m.rate_changes, 1);
    done.clear();
    ASSERT_EQ(model_submit(m, 12000, &keys[1], 1, 0x81, 5, lengths.data(), 15, nullptr), 0);
    pass_at(30000);
    ASSERT_EQ(done.size(), 1u);
    for (const model_packet_result& p : done[0].packets) {
        EXPECT_GE(p.value, 44);
        EXPECT_LE(p.value, 45);
    }
}

TEST_F(model_fixture, ChosenRequestFailsWithChosenError) {
    config.fail_request = 1;
    config.fail_request_error = -7;
    config.summary = false;
    model_begin(m, config);
    uint8_t status = 0xff;
    EXPECT_EQ(model_control(m, 0, 0xc0, 0x49, 0, 0, &status, 1), -7);
    EXPECT_EQ(m.protocol_error_total, 0u);
}

}  // namespace

namespace {

// Attaching a kernel driver answers as usbfs does: BUSY while a driver or
// our claim holds the interface, NOT_FOUND where the kernel has no driver
// for it; a driver that a killed run left detached binds again.
TEST(KernelDrivers, AttachAnswersAsUsbfs) {
    struct attach_case {
        const char* what;
        bool has_driver;
        bool left_detached;
        bool claimed;
        int result;
        bool bound_after;
    };
    const attach_case cases[] = {
        {"bound", true, false, false, LIBUSB_ERROR_BUSY, true},
        {"left detached", true, true, false, 0, true},
        {"left detached, claimed by us", true, true, true, LIBUSB_ERROR_BUSY, false},
        {"no driver in the kernel", false, false, false, LIBUSB_ERROR_NOT_FOUND, false},
    };
    for (const attach_case& c : cases) {
        sim_config config;
        config.summary = false;
        config.kernel_driver[0] = c.has_driver;
        config.driver_left_detached[0] = c.left_detached;
        device_model m;
        model_begin(m, config);
        ASSERT_EQ(model_open(m, 0), 1) << c.what;
        EXPECT_EQ(model_kernel_driver_active(m, 0), c.has_driver && !c.left_detached ? 1 : 0) << c.what;
        if (c.claimed) {
            ASSERT_EQ(model_claim_interface(m, 0), 0) << c.what;
        }
        EXPECT_EQ(model_attach_kernel_driver(m, 0), c.result) << c.what;
        EXPECT_EQ(model_kernel_driver_active(m, 0) == 1, c.bound_after) << c.what;
        model_end(m, 0);
    }
}

}  // namespace
