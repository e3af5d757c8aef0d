// Real-time on a stock desktop: limits that refuse SCHED_FIFO (RLIMIT_RTPRIO
// 0, no CAP_SYS_NICE) and the default 8 MiB memory-lock limit. The program
// asks RTKit (a strict stand-in on a private system bus) for exactly the USB
// event thread and, with --pipewire, the node's data thread; while it runs,
// those and no other of its threads are real-time, and what it locked fits
// the limit and is what it says. Where RTKit is absent or refuses, it says
// why and plays on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "private_rtkit.h"
#include "run_checks.h"

namespace {

constexpr long kLimitKib = 8192;

// The program's pid and the kernel's view of it, taken while it streams:
// once `realtime` of its threads are real-time (or two seconds have passed),
// and a little later, so that a thread made real-time afterwards shows too.
struct watch {
    std::thread thread;
    process_snapshot snapshot;
    pid_t pid = 0;
};

std::vector<long> realtime_threads(const process_snapshot& s) {
    std::vector<long> tids;
    for (const auto& [tid, policy] : s.thread_policies)
        if (policy == SCHED_FIFO || policy == SCHED_RR) tids.push_back(tid);
    std::sort(tids.begin(), tids.end());
    return tids;
}

void start_watch(watch& w, size_t realtime) {
    const std::string marker = mark_next_runs();
    w.thread = std::thread([&w, marker, realtime] {
        for (int i = 0; i < 1000 && w.pid == 0; ++i) {
            w.pid = find_marked_program(marker);
            if (w.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (w.pid == 0) return;
        for (int i = 0; i < 100 && realtime > 0; ++i) {
            if (realtime_threads(snapshot_process(w.pid)).size() >= realtime) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(realtime > 0 ? 400 : 800));
        w.snapshot = snapshot_process(w.pid);
    });
}

// The thread ids RTKit granted.
std::vector<long> granted_threads(const private_rtkit& rtkit) {
    std::vector<long> tids;
    for (const std::string& line : rtkit_requests(rtkit)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("^MakeThreadRealtime pid=[0-9]+ tid=([0-9]+) priority=10 granted$")))
            tids.push_back(std::atol(m[1].str().c_str()));
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// The KiB the "Real-time:" line says are locked (-1: it says none).
long locked_kib_said(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("memory locked: ([0-9]+) KiB"))) return -1;
    return std::atol(m[1].str().c_str());
}

bool sanitized() { return std::string(BRINDLECAST_SANITIZER_RUNTIME_NAME).size() > 0; }

e2e_options desktop_run(const std::vector<std::string>& extra) {
    e2e_options o;
    o.args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.scenario = "signal_at=3000:SIGINT";
    o.writer = pipe_writer::continuous;
    o.frames = 48000 * 3;
    o.wrapper = desktop_limits_wrapper();
    return o;
}

class DesktopRealtime : public testing::TestWithParam<const char*> {
protected:
    void TearDown() override { stop_private_rtkit(rtkit_); }
    private_rtkit rtkit_;
};

// From the pipe, plain and adaptive: RTKit raises the event thread, and it
// alone runs real-time; the memory locked fits the default limit.
TEST_P(DesktopRealtime, RtkitRaisesTheEventThreadAloneAndTheLockFitsTheDefaultLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in RTKit grants as RTKit does, with CAP_SYS_NICE: run as root";
    if (!start_private_rtkit(rtkit_, rtkit_service::granting)) GTEST_SKIP() << rtkit_.why_not;
    const std::string mode = GetParam();
    watch w;
    start_watch(w, 1);
    const e2e_result r = run_brindlecast(desktop_run(mode == "adaptive" ? std::vector<std::string>{"--adaptive"}
                                                                         : std::vector<std::string>{}));
    w.thread.join();
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("Real-time: USB event thread at SCHED_RR priority 10 through RTKit; memory locked: "),
              std::string::npos)
        << describe(r);
    const std::vector<long> granted = granted_threads(rtkit_);
    ASSERT_EQ(granted.size(), 1u) << "RTKit's requests:\n" << testing::PrintToString(rtkit_requests(rtkit_));
    ASSERT_TRUE(w.snapshot.ok) << "the program was not seen running";
    EXPECT_EQ(realtime_threads(w.snapshot), std::vector<long>{w.pid}) << "only the USB event thread (main)";
    EXPECT_EQ(granted, std::vector<long>{w.pid});
    EXPECT_LE(w.snapshot.locked_kib, kLimitKib);
    if (!sanitized()) {
        // The lock is real (a sanitizer's runtime ignores it) and the line says what it was.
        EXPECT_GT(w.snapshot.locked_kib, 64);
        EXPECT_EQ(locked_kib_said(r.out), w.snapshot.locked_kib) << describe(r);
    }
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
}

// Where the limits allow it (root here), SCHED_FIFO directly, RTKit not
// asked, and still only the event thread is real-time.
TEST(PrivilegedRealtime, OnlyTheEventThreadRunsRealtime) {
    if (geteuid() != 0) GTEST_SKIP() << "SCHED_FIFO needs root here";
    e2e_options o = desktop_run({});
    o.wrapper.clear();
    watch w;
    start_watch(w, 1);
    const e2e_result r = run_brindlecast(o);
    w.thread.join();
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_NE(r.out.find("Real-time: USB event thread at SCHED_FIFO priority 10; memory locked: "), std::string::npos)
        << describe(r);
    ASSERT_TRUE(w.snapshot.ok) << "the program was not seen running";
    EXPECT_EQ(realtime_threads(w.snapshot), std::vector<long>{w.pid});
}

INSTANTIATE_TEST_SUITE_P(Modes, DesktopRealtime, testing::Values("pipe", "adaptive"));

// Without RTKit on the bus, or with one that says no: the line names both
// refusals, no thread is real-time, and every frame still plays.
struct refusal_case {
    const char* name;
    rtkit_service service;
    const char* rtkit_said;
};

class DesktopRealtimeRefused : public testing::TestWithParam<refusal_case> {
protected:
    void TearDown() override { stop_private_rtkit(rtkit_); }
    private_rtkit rtkit_;
};

TEST_P(DesktopRealtimeRefused, TheLineSaysWhyAndThePlayGoesOn) {
    const refusal_case& c = GetParam();
    if (!start_private_rtkit(rtkit_, c.service)) GTEST_SKIP() << rtkit_.why_not;
    e2e_options o = desktop_run({});
    o.scenario = "feedback_invalid_until=300,signal_at=2500:SIGINT";
    o.writer = pipe_writer::continuous;
    o.pipe_bytes = 1 << 20;
    o.frames = 48000;
    watch w;
    start_watch(w, 0);
    const e2e_result r = run_brindlecast(o);
    w.thread.join();
    stop_private_rtkit(rtkit_);
    ASSERT_TRUE(w.snapshot.ok) << "the program was not seen running";
    EXPECT_EQ(realtime_threads(w.snapshot), std::vector<long>{});
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    const std::string expected = std::string("Real-time: USB event thread refused (SCHED_FIFO: Operation not "
                                             "permitted; RTKit: ") + c.rtkit_said + "); memory locked: ";
    EXPECT_NE(r.out.find(expected), std::string::npos) << c.rtkit_said << "\n" << describe(r);
    EXPECT_NE(r.out.find("; a loaded machine may cause dropouts (README, \"Real-time scheduling\").\n"),
              std::string::npos)
        << describe(r);
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, 48000) << describe(check);
}

INSTANTIATE_TEST_SUITE_P(Rtkit, DesktopRealtimeRefused,
                         testing::Values(refusal_case{"absent", rtkit_service::absent, "ServiceUnknown"},
                                         refusal_case{"refusing", rtkit_service::refusing, "AccessDenied"}),
                         [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

// --pipewire: the event thread and the node's data thread, both through
// RTKit, and none of PipeWire's other threads.
class DesktopRealtimePipeWire : public PipeWireSessionTest {
protected:
    void TearDown() override { stop_private_rtkit(rtkit_); }
    private_rtkit rtkit_;
};

TEST_F(DesktopRealtimePipeWire, RtkitRaisesTheEventAndDataThreadsAndNoOther) {
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in RTKit grants as RTKit does, with CAP_SYS_NICE: run as root";
    // The bus only now: PipeWire itself, started above, knows nothing of it.
    if (!start_private_rtkit(rtkit_, rtkit_service::granting)) GTEST_SKIP() << rtkit_.why_not;
    const std::string file = path("rt.wav");
    ASSERT_TRUE(write_counter_wav(file, 48000, 1, 48000 * 2));
    e2e_options o;
    o.args = {"-r", "48000", "-p", "2", "--pipewire", "--minimal-log"};
    o.timeout_ms = 45000;
    o.wrapper = desktop_limits_wrapper();
    o.writer = pipe_writer::command;
    o.writer_command = "pw-play --target brindlecast " + file + " && sleep 0.5";
    o.stop_when_writer_done = true;
    watch w;
    start_watch(w, 2);
    const e2e_result r = run_brindlecast(o);
    w.thread.join();
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_NE(r.out.find("Real-time: USB event thread at SCHED_RR priority 10 through RTKit, PipeWire data thread "
                         "at SCHED_RR priority 10 through RTKit; memory locked: "),
              std::string::npos)
        << describe(r);
    const std::vector<long> granted = granted_threads(rtkit_);
    ASSERT_EQ(granted.size(), 2u) << "RTKit's requests:\n" << testing::PrintToString(rtkit_requests(rtkit_));
    EXPECT_NE(granted[0], granted[1]);
    ASSERT_TRUE(w.snapshot.ok) << "the program was not seen running";
    EXPECT_EQ(realtime_threads(w.snapshot), granted);
    EXPECT_TRUE(std::binary_search(granted.begin(), granted.end(), static_cast<long>(w.pid)))
        << "the USB event thread is the main thread";
    EXPECT_LE(w.snapshot.locked_kib, kLimitKib);
    if (!sanitized()) {
        // PipeWire may lock the buffers it maps for the node after the line.
        EXPECT_GT(locked_kib_said(r.out), 64) << describe(r);
        EXPECT_LE(locked_kib_said(r.out), w.snapshot.locked_kib) << describe(r);
    }
    ASSERT_TRUE(r.capture.ok) << describe(r);
    const counter_check check = check_counter_capture(r.capture.frames);
    EXPECT_TRUE(check.ok) << describe(check);
    EXPECT_EQ(check.audio_frames, 48000 * 2) << describe(check);
}

}  // namespace
