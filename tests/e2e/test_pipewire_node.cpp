// The node as the graph's driver, on a private headless PipeWire: what its
// cycles wake (its data thread for the cycles, its timer and the graph's end
// of each, and no other of its threads: a sleeping thread's every wake is
// one voluntary context switch, so the kernel's counts per thread over a
// stretch of play say who the cycles woke), and a node removed from outside.
// Skipped where PipeWire cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_run.h"
#include "pipewire_session.h"
#include "private_rtkit.h"
#include "run_checks.h"

namespace {

constexpr int kRate = 48000;

struct thread_wakes {
    std::string name;
    long voluntary = 0;
};

// Every thread of the process: its name and its voluntary context switches so far.
std::map<long, thread_wakes> read_wakes(pid_t pid) {
    std::map<long, thread_wakes> threads;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr) return threads;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const long tid = std::atol(entry->d_name);
        std::ifstream comm(task + "/" + entry->d_name + "/comm"), status(task + "/" + entry->d_name + "/status");
        thread_wakes t;
        if (!std::getline(comm, t.name)) continue;  // ended meanwhile
        std::string line;
        bool found = false;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                t.voluntary = std::atol(line.c_str() + line.find(':') + 1);
                found = true;
            }
        if (found) threads[tid] = t;
    }
    closedir(dir);
    return threads;
}

// Over two readings: the wake-ups of the thread loop (brindlecast-pw) and
// those of the data thread (of the threads other than the USB event thread,
// the main one, and the thread loop: the one woken most); -1 where not seen.
struct wake_counts {
    long loop = -1;
    long data = -1;
};

wake_counts count_wakes(const std::map<long, thread_wakes>& before, const std::map<long, thread_wakes>& after,
                        pid_t pid, std::ostringstream* table = nullptr) {
    wake_counts c;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        if (was == before.end()) continue;
        const long wakes = t.voluntary - was->second.voluntary;
        if (table != nullptr) *table << "  " << tid << " " << t.name << ": " << wakes << " wakes\n";
        if (t.name == "brindlecast-pw")
            c.loop = wakes;
        else if (tid != pid && wakes > c.data)
            c.data = wakes;
    }
    return c;
}

class PipeWireNode : public PipeWireSessionTest {};

// While a player plays through the node, the cycles wake the node's data
// thread (at least once each) and leave PipeWire's thread loop of the
// program's (brindlecast-pw, its messages' thread) asleep: a driver whose
// every cycle's end is handed to that loop wakes it once a cycle, half as
// often as the data thread.
TEST_F(PipeWireNode, TheCyclesWakeTheDataThreadAndNoOtherLoop) {
    const std::string file = path("wakes.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kRate * 8));
    e2e_options options;
    options.args = {"-r", std::to_string(kRate), "-p", "1", "--pipewire", "--minimal-log"};
    options.timeout_ms = 60000;
    options.writer = pipe_writer::command;
    options.writer_command = "pw-play --target brindlecast " + file + " && sleep 0.5";
    options.stop_when_writer_done = true;

    const std::string marker = mark_next_runs();
    std::map<long, thread_wakes> before, after;
    pid_t pid = 0;
    std::thread watch([&] {
        for (int i = 0; i < 1000 && pid == 0; ++i) {
            pid = find_marked_program(marker);
            if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid == 0) return;
        // Until the cycles run (the node stands and the player plays):
        // tens of data-thread wake-ups in a tenth of a second.
        for (int i = 0; i < 100; ++i) {
            const auto first = read_wakes(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const wake_counts c = count_wakes(first, read_wakes(pid), pid);
            if (c.loop >= 0 && c.data >= 20) break;
        }
        before = read_wakes(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        after = read_wakes(pid);
    });
    const e2e_result r = run_brindlecast(options);
    watch.join();
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.writer_exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);
    ASSERT_NE(pid, 0) << "the program was not found running";

    std::ostringstream table;
    const wake_counts c = count_wakes(before, after, pid, &table);
    const long loop_wakes = c.loop, data_wakes = c.data;
    ASSERT_GE(loop_wakes, 0) << "no thread loop seen\n" << table.str();
    // 2 s of 188 cycles a second: hundreds of wakes, at least one a cycle.
    ASSERT_GE(data_wakes, 100) << "the cycles did not run in the window\n" << table.str() << describe(r);
    EXPECT_LT(loop_wakes * 10, data_wakes) << "the thread loop is woken by the cycles\n" << table.str();
}

// Someone removes the node from the graph while it plays (pw-cli destroy):
// the run ends, says why and hands the device back.
TEST_F(PipeWireNode, ANodeRemovedFromOutsideEndsTheRunAndHandsTheDeviceBack) {
    const std::string file = path("removed.wav");
    ASSERT_TRUE(write_counter_wav(file, kRate, 1, kRate * 10));
    e2e_options options;
    options.args = {"-r", std::to_string(kRate), "-p", "2", "--pipewire", "--minimal-log"};
    options.timeout_ms = 60000;
    options.writer = pipe_writer::command;
    options.writer_command =
        "pw-play --target brindlecast " + file + " & p=$!; id=; for i in $(seq 200); do id=$(pw-cli ls Node | awk "
        "'/^[[:space:]]*id [0-9]+,/ {id=$2} /node.name = \"brindlecast\"/ {print id+0}'); [ -n \"$id\" ] && break; "
        "sleep 0.1; done; sleep 1; pw-cli destroy $id >/dev/null; sleep 2; kill $p; wait $p; true";
    options.stop_when_writer_done = true;  // a run that missed the removal ends all the same
    const e2e_result r = run_brindlecast(options);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_NE(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "PipeWire went away; stopping.\n") << describe(r);
    EXPECT_EQ(device_handback(r), kFullHandback) << describe(r);
    EXPECT_EQ(freed_in_flight_or_protocol_errors(r), "") << describe(r);
    EXPECT_FALSE(wait_for_pipewire_node("brindlecast", true, 0)) << "the node outlived the program";
}

}  // namespace
