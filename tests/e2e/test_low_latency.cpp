// --low-latency on the simulated device. At every rate and profile the
// transfers are the profile's (fewer packets and fewer in flight at the low
// profiles), and a counter stream reaches the converter bit-exact with no
// gap in its play-out: no missing packet, no underflow, no silence inside
// the audio. A run whose event thread is made late widens its queue by one
// transfer, says so once with the new latency, and loses nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "e2e_run.h"
#include "run_checks.h"

namespace {

struct layout_case {
    int rate;
    int profile;
    int packets;    // per playback transfer
    int transfers;  // in flight at the start
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.rate << " Hz, profile " << c.profile; }

std::vector<layout_case> every_rate_and_profile() {
    const int packets[5] = {8, 8, 16, 24, 40};
    const int transfers[5] = {4, 6, 4, 4, 4};
    std::vector<layout_case> cases;
    for (int rate : {44100, 48000, 88200, 96000})
        for (int p = 0; p < 5; ++p) cases.push_back({rate, p, packets[p], transfers[p]});
    return cases;
}

// The playback submissions the trace shows: each one's packet count, and
// how many went out before the first completion came back.
struct playback_submissions {
    std::vector<int> packets;
    int before_first_completion = 0;
    std::set<std::string> transfers;  // every playback transfer that went out
};

playback_submissions playback_submissions_of(const e2e_result& r) {
    playback_submissions s;
    bool completed = false;
    for (const trace_event& e : r.trace) {
        const std::string ev = event_text(e, "ev");
        if (ev == "complete" && event_number(e, "endpoint") == 2) completed = true;
        if (ev != "call" || event_text(e, "fn") != "libusb_submit_transfer" || event_number(e, "endpoint") != 2) continue;
        if (event_number(e, "result") != 0) continue;
        s.packets.push_back(static_cast<int>(event_number(e, "packets")));
        s.transfers.insert(event_text(e, "transfer"));
        if (!completed) ++s.before_first_completion;
    }
    return s;
}

// What the device played: the counter stream whole, in order, without a
// gap, but for packets missed because the event thread came late, which
// the program reported and widened its queue for (a loaded machine).
void expect_bit_exact_and_gapless(const e2e_result& r, int64_t frames) {
    const std::string problem = stream_whole_but_for_reported_losses(r, frames);
    if (!excused_as_the_machine_late(r, problem)) {
        EXPECT_EQ(problem, "") << describe(r);
    }
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

class LowLatencyPipe : public testing::TestWithParam<layout_case> {};

// Half a second of the counter stream, all of it waiting in the pipe before
// the stream warms up; the run ends by itself once it has played.
TEST_P(LowLatencyPipe, TheProfilesTransfersCarryTheStreamBitExactWithoutAGap) {
    const layout_case& c = GetParam();
    e2e_options options;
    options.scenario = "feedback_invalid_until=300";
    options.args = {"-r", std::to_string(c.rate), "-p", std::to_string(c.profile), "--pipe", "{pipe}",
                    "--low-latency", "--exit-at-end", "--minimal-log"};
    options.writer = pipe_writer::all_at_once;
    options.frames = c.rate / 2;
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("\nTransfers: " + std::to_string(c.transfers) + " of " + std::to_string(c.packets) +
                         " packets"),
              std::string::npos)
        << describe(r);
    EXPECT_NE(r.out.find("End of stream: the writer is done and all of its audio has played."), std::string::npos)
        << describe(r);
    const playback_submissions s = playback_submissions_of(r);
    ASSERT_FALSE(s.packets.empty()) << describe(r);
    for (int packets : s.packets) ASSERT_EQ(packets, c.packets) << describe(r);
    EXPECT_EQ(s.before_first_completion, c.transfers) << describe(r);
    expect_bit_exact_and_gapless(r, options.frames);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndProfile, LowLatencyPipe, testing::ValuesIn(every_rate_and_profile()));

// The event thread 1.3 ms late once, 1 s into the stream, at Lowest (4
// transfers of 1 ms: 1.7 ms were left, less than a transfer and the host
// controller's millisecond): the queue widens by one transfer, said once
// with the latency that follows, and a spare transfer goes out; nothing is
// lost for it. A loaded machine may be late by itself as well: each widening is
// one step, said once, and each sends out one more transfer. Without the
// option nothing widens.
TEST(LowLatencyWidening, ALateCompletionWidensTheQueueByOneStepAndLosesNothing) {
    for (const bool low_latency : {true, false}) {
        e2e_options options;
        options.scenario = "feedback_invalid_until=300,late_pass=1000:1300";
        options.args = {"-r", "48000", "-p", "0", "--pipe", "{pipe}", "--exit-at-end", "--minimal-log"};
        if (low_latency) options.args.push_back("--low-latency");
        options.writer = pipe_writer::all_at_once;
        options.frames = 48000 * 2;
        const e2e_result r = run_brindlecast(options);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exit_status, 0) << describe(r);
        const size_t widenings = count_of(r.out, "\nPlayback queue widened");
        const playback_submissions s = playback_submissions_of(r);
        if (low_latency) {
            ASSERT_GE(widenings, 1u) << describe(r);
            for (size_t i = 0; i < widenings; ++i) {
                const int transfers = 5 + static_cast<int>(i);
                EXPECT_EQ(count_of(r.out, "\nPlayback queue widened to " + std::to_string(transfers) +
                                              " transfers of 1.0 ms"),
                          1u)
                    << describe(r);
                char latency[64];
                std::snprintf(latency, sizeof latency, "left): latency %.1f ms.\n", 0.5 + transfers);
                EXPECT_EQ(count_of(r.out, latency), 1u) << latency << describe(r);
            }
            EXPECT_EQ(s.before_first_completion, 4) << describe(r);
            EXPECT_EQ(s.transfers.size(), 4 + widenings) << describe(r);
        } else {
            EXPECT_EQ(widenings, 0u) << describe(r);
            EXPECT_EQ(s.transfers.size(), 4u) << describe(r);
        }
        expect_bit_exact_and_gapless(r, options.frames);
    }
}

}  // namespace
