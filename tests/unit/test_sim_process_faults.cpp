// What the simulation does around the device: signals from its own thread,
// signals raised inside an output call or under a program thread's lock,
// thread creation and the kernel-driver query failing on demand, hotplug
// events and a device that goes and comes back, and the device's verdict.
#include <gtest/gtest.h>
#include <libusb.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "device_model.h"
#include "process_hooks.h"
#include "sim_probe.h"

namespace {

// These flags sit at file scope because a signal handler receives nothing but the signal number.
// They are atomic because the handler may run on another thread than the test that reads them.
// open() resets them for each test.
std::atomic<int> g_signals{0};
std::atomic<bool> g_inside_output{false};
std::atomic<bool> g_seen_inside_output{false};
// The lock test and lock_twice() take this lock, while on_signal() only tries it, to learn whether
// somebody held it when the signal came.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_lock_held_in_handler{false};
std::atomic<bool> g_on_locking_thread{false};
// Filled in by pthread_create in the lock test. open() does not reset it, unlike the flags, and
// only that test checks the result of comparing against it.
pthread_t g_locking_thread;

void on_signal(int) {
    g_signals.fetch_add(1);
    if (g_inside_output) g_seen_inside_output = true;
    // A plain lock would hang for good if the handler had interrupted the thread that owns the
    // mutex. EBUSY is the evidence wanted here. If the try succeeds nobody held the lock, and it
    // has to be given back at once.
    if (pthread_mutex_trylock(&g_lock) == EBUSY) g_lock_held_in_handler = true;
    else pthread_mutex_unlock(&g_lock);
    // A held lock alone would also be seen from some other thread. This comparison shows that the
    // signal was handled on the very thread that takes the lock in lock_twice().
    if (pthread_equal(pthread_self(), g_locking_thread)) g_on_locking_thread = true;
}

// Installs on_signal for SIGINT and puts the old disposition back after.
class SignalFixture : public ::testing::Test {
protected:
    struct sigaction old_action {};
    libusb_device_handle* handle = nullptr;
    // One transfer of 40 packets with 72 bytes each, 2880 bytes of zeros. As a member it outlives
    // the transfer that points into it.
    std::vector<unsigned char> buffer = std::vector<unsigned char>(40 * 72, 0);
    libusb_transfer* transfer = nullptr;

    // Each test calls this itself, since each needs its own configuration. The handler goes in
    // before the simulation is configured and opened: a SIGINT that met the default disposition
    // would end the whole test process.
    void open(const char* config) {
        g_signals = 0;
        g_seen_inside_output = g_inside_output = false;
        g_lock_held_in_handler = g_on_locking_thread = false;
        struct sigaction act {};
        act.sa_handler = on_signal;
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &act, &old_action), 0);
        sim_probe_set_config(config);
        handle = sim_probe_open_streaming(48000);
        ASSERT_NE(handle, nullptr);
    }
    // The first playback submission: the stream's time and the counted hooks start.
    void start_stream() {
        transfer = libusb_alloc_transfer(40);
        libusb_fill_iso_transfer(transfer, handle, 0x02, buffer.data(), 40 * 72, 40, [](libusb_transfer*) {}, nullptr,
                                 1000);
        // Has to follow the fill call, which stores the packet count that this helper loops over.
        libusb_set_iso_packet_lengths(transfer, 72);
        ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    }
    // The order matters: a cancelled transfer comes back later, so it is freed only after
    // sim_probe_finish(). The handler is taken out last, so a late SIGINT still lands in
    // on_signal(). The null checks serve tests that never start a stream, such as the thread
    // creation one.
    void TearDown() override {
        if (transfer != nullptr) libusb_cancel_transfer(transfer);
        if (handle != nullptr) sim_probe_finish(handle);
        if (transfer != nullptr) libusb_free_transfer(transfer);
        sigaction(SIGINT, &old_action, nullptr);
    }
};

TEST_F(SignalFixture, TheSignalThreadSendsTheStopSignalAtItsTime) {
    open("summary=0,signal_thread_at=40:SIGINT");
    // The 40 ms count from the playback submission inside start_stream():
    // the clock is read before it, so a slow start cannot make it look early.
    const int64_t started = sim_probe_now_us();
    start_stream();
    // Gives up after 2 s, so a signal that never comes fails the count below instead of hanging
    // the suite.
    while (g_signals == 0 && sim_probe_now_us() - started < 2000000) {
        // Sleeps 1 ms at a time. A signal handled on this thread may cut the sleep short, which
        // does no harm because the loop tests its condition again.
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);  // no event pass runs: the signal does not wait for one
    }
    EXPECT_EQ(g_signals, 1);
    EXPECT_GE(sim_probe_now_us() - started, 40000);
    EXPECT_GT(hooks_stop_signal_ns(), 0) << "the stop request was noted";
}

TEST_F(SignalFixture, TheSignalArrivesInsideTheChosenOutputCall) {
    // The second counted output call is chosen. Traced below: the flush before the stream counts
    // as none, the next is the first and stays quiet, the one after it is the second and brings
    // the signal.
    open("summary=0,signal_in_output=2:SIGINT");
    std::fflush(stdout);  // before the stream: not counted
    EXPECT_EQ(g_signals, 0);
    start_stream();
    std::fflush(stdout);
    EXPECT_EQ(g_signals, 0);
    // The flag is up only around this one flush, so the handler can see it only if it runs before
    // fflush returns. A signal that came later would still be counted but would leave
    // g_seen_inside_output false.
    g_inside_output = true;
    std::fflush(stdout);
    g_inside_output = false;
    EXPECT_EQ(g_signals, 1);
    EXPECT_TRUE(g_seen_inside_output);
    std::fflush(stdout);
    EXPECT_EQ(g_signals, 1) << "only once";
}

// Two rounds, because signal_in_lock=2 picks the second acquisition. With a single round the
// signal would never be due.
void* lock_twice(void*) {
    for (int i = 0; i < 2; ++i) {
        pthread_mutex_lock(&g_lock);
        pthread_mutex_unlock(&g_lock);
    }
    return nullptr;
}

// The stream must be started before the thread is created, since only threads made from then on
// have their locks counted. The test thread's own lock and unlock shows the other side: it leaves
// the count at zero.
TEST_F(SignalFixture, TheSignalArrivesWhileAProgramThreadHoldsItsLock) {
    open("summary=0,signal_in_lock=2:SIGINT");
    start_stream();
    pthread_mutex_lock(&g_lock);  // this thread was not made by the program while armed: not counted
    pthread_mutex_unlock(&g_lock);
    EXPECT_EQ(g_signals, 0);
    ASSERT_EQ(pthread_create(&g_locking_thread, nullptr, lock_twice, nullptr), 0);
    // The join makes the checks wait until the thread has been through both acquisitions, so no
    // sleep or polling is needed.
    pthread_join(g_locking_thread, nullptr);
    EXPECT_EQ(g_signals, 1);
    EXPECT_TRUE(g_lock_held_in_handler);
    EXPECT_TRUE(g_on_locking_thread);
}

void* nothing(void*) { return nullptr; }

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer starts threads through pthread_create itself, so a fault
// on the n-th call counts its calls too and lands elsewhere: that fault is
// exercised by the plain and ASan suites.
constexpr bool kThreadSanitizer = true;
#else
// A constant tested with a plain if, rather than an #if around the test, keeps the test body
// compiled in both kinds of build and reports it as skipped instead of absent.
constexpr bool kThreadSanitizer = false;
#endif

// Three creations show that the fault hits the second call and no other: success, EAGAIN, success.
// No stream is started, so this count runs without one.
TEST_F(SignalFixture, TheChosenThreadCreationFails) {
    if (kThreadSanitizer) GTEST_SKIP() << "the n-th pthread_create is not the program's own under ThreadSanitizer";
    open("summary=0,thread_create_fail=2");
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, nothing, nullptr), 0);
    pthread_join(t, nullptr);
    // A failed pthread_create leaves no thread behind and the contents of t undefined, so there is
    // no join after this call.
    EXPECT_EQ(pthread_create(&t, nullptr, nothing, nullptr), EAGAIN);
    ASSERT_EQ(pthread_create(&t, nullptr, nothing, nullptr), 0);
    pthread_join(t, nullptr);
}

TEST(KernelDriverQuery, FailsWithTheChosenErrorOnTheChosenInterface) {
    // The digit at the end of the key chooses the interface. Interface 0 therefore still answers
    // 1, a driver is attached, while interface 1 returns the negative error code.
    sim_probe_set_config("summary=0,driver_query_error1=ACCESS");
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x0644, 0x8020);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_kernel_driver_active(h, 1), LIBUSB_ERROR_ACCESS);
    libusb_close(h);
    libusb_exit(nullptr);
}

// ---- Hotplug ---------------------------------------------------------------------

struct hotplug_log {
    // Events in the order the callback saw them. open_results gains an entry only for an arrival,
    // so the two lists differ in length once a device has left: three events but two results in
    // the unplug test.
    std::vector<int> events;
    std::vector<int> open_results;
};

// Opens the device from inside the callback, to show that a device is usable at the moment it is
// announced. A handle that was opened is closed again here, so nothing is left over for the test
// to release.
int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user_data) {
    hotplug_log& log = *static_cast<hotplug_log*>(user_data);
    log.events.push_back(event);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        libusb_device_handle* h = nullptr;
        log.open_results.push_back(libusb_open(device, &h));
        if (h != nullptr) libusb_close(h);
    }
    // Zero keeps the callback registered. Any other value would make libusb drop it after the
    // first event, and the later ones would be missed.
    return 0;
}

// Makes ms / 5 event passes of up to 5 ms, for example 40 passes for 200 ms. A pass may return
// early when there is something to handle, so ms is not a guaranteed minimum. A value below 5
// makes no pass.
void pass_for_ms(int ms) {
    for (int i = 0; i < ms / 5; ++i) {
        timeval tv{0, 5000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
}

TEST(Hotplug, ADeviceThatAppearsLaterIsAnnouncedFromEventHandling) {
    sim_probe_set_config("summary=0,present_after_ms=40");
    ASSERT_EQ(libusb_init(nullptr), 0);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
    EXPECT_EQ(libusb_open_device_with_vid_pid(nullptr, 0x0644, 0x8020), nullptr) << "not there yet";
    hotplug_log log;
    libusb_hotplug_callback_handle cb = 0;
    // The enumerate flag asks for an immediate callback for each matching device already there.
    // None is, so the log must stay empty until the passes below deliver the arrival.
    ASSERT_EQ(libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE,
                                               0x0644, 0x8020, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &log, &cb),
              0);
    EXPECT_TRUE(log.events.empty()) << "nothing to enumerate";
    pass_for_ms(200);
    ASSERT_EQ(log.events, std::vector<int>{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    EXPECT_EQ(log.open_results, std::vector<int>{0});
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_free_device_list(list, 1);
    // The callback holds a pointer to the local log, so it is removed before the log goes out of
    // scope.
    libusb_hotplug_deregister_callback(nullptr, cb);
    libusb_exit(nullptr);
}

TEST(Hotplug, AnUnpluggedDeviceLeavesAndComesBackAsANewDevice) {
    sim_probe_set_config("summary=0,unplug_at=10,replug_after_ms=50");
    libusb_device_handle* h = sim_probe_open_streaming(48000);
    ASSERT_NE(h, nullptr);
    hotplug_log log;
    // No callback handle is kept, so the registration lasts until libusb_exit() at the end of the
    // test. The log is declared in the same scope and is still alive then.
    ASSERT_EQ(libusb_hotplug_register_callback(nullptr,
                                               LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                               LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &log,
                                               nullptr),
              0);
    EXPECT_EQ(log.events, std::vector<int>{LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED}) << "enumerated at once";
    std::vector<unsigned char> buffer(40 * 72, 0);
    libusb_transfer* t = libusb_alloc_transfer(40);
    libusb_fill_iso_transfer(t, h, 0x02, buffer.data(), 40 * 72, 40, [](libusb_transfer*) {}, nullptr, 1000);
    libusb_set_iso_packet_lengths(t, 72);
    ASSERT_EQ(libusb_submit_transfer(t), 0);  // the stream's time starts
    // The pull comes 10 ms into the stream and the return is set to 50 ms, so 300 ms leaves ample
    // room for both events on a slow machine.
    pass_for_ms(300);
    const std::vector<int> expected = {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                       LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED};
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(log.open_results, (std::vector<int>{0, 0}));
    // A device with the same ids is present again by now, yet the old handle must not be carried
    // over to it. Both a claim and a submission through it have to fail.
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_NO_DEVICE) << "the old handle stays dead";
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle* again = libusb_open_device_with_vid_pid(nullptr, 0x0644, 0x8020);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(again, 0), 1) << "the kernel bound its driver to the new device";
    libusb_close(again);
    libusb_close(h);
    libusb_free_transfer(t);
    libusb_exit(nullptr);
}

// Each call has one thing wrong and the rest valid: the first asks for no event at all, the second
// has no callback function. The -1 values are libusb's match-any.
TEST(Hotplug, BadRegistrationsAreRefused) {
    sim_probe_set_config("summary=0");
    ASSERT_EQ(libusb_init(nullptr), 0);
    hotplug_log log;
    EXPECT_EQ(libusb_hotplug_register_callback(nullptr, 0, 0, -1, -1, -1, on_hotplug, &log, nullptr),
              LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, -1, -1, -1, nullptr,
                                               &log, nullptr),
              LIBUSB_ERROR_INVALID_PARAM);
    libusb_exit(nullptr);
}

// ---- The verdict ------------------------------------------------------------------

// A model streaming at 48 kHz with audio packets queued back to back until
// feed_until_ms, a stop request at request_ms and the cancel at cancel_ms.
struct verdict_case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    int feed_until_ms;  // audio packets queued back to back until then (0: silence only)
    int request_ms;     // the stop request (-1: none, the first cancel stands for it)
    int cancel_ms;      // the program cancels its transfers
    bool clean;
};

class Verdict : public ::testing::TestWithParam<verdict_case> {};

// Drives the model directly, without libusb or a real clock. Time is the variable now, in
// microseconds, so a run of 900 ms needs no waiting.
TEST_P(Verdict, IsCleanOnlyForAudioWithoutAGapUpToTheStopRequest) {
    const verdict_case& c = GetParam();
    device_model m;
    sim_config config;
    config.summary = false;
    // Without delay or jitter a cancelled transfer is due at the moment of the cancel, so the
    // single pass after the loop can collect it without advancing time.
    config.cancel_delay_ms = 0;
    config.cancel_jitter_ms = 0;
    model_begin(m, config);
    // The rate as three bytes, lowest first: 0x80 + 0xbb * 256 = 128 + 47872 = 48000.
    uint8_t rate[3] = {0x80, 0xbb, 0x00};
    uint8_t status = 0;
    for (int i = 0; i < 2; ++i) {
        model_detach_kernel_driver(m, i);
        model_claim_interface(m, i);
        model_set_alt_setting(m, i, 1);
    }
    model_control(m, 0, 0xc0, 0x49, 0, 0, &status, 1);
    model_control(m, 0, 0x22, 0x01, 0x0100, 0x0086, rate, 3);
    model_control(m, 0, 0x22, 0x01, 0x0100, 0x0002, rate, 3);
    model_control(m, 0, 0x40, 0x41, 0x1002, 0x0101, nullptr, 0);
    model_control(m, 0, 0x40, 0x49, 0x0030, 0x0000, nullptr, 0);
    ASSERT_TRUE(m.streaming_enabled);
    std::vector<int> lengths(40, 72);
    std::vector<uint8_t> audio(40 * 72, 0);
    // Puts a non-zero byte at the start of every 12-byte frame, which sets this buffer apart from
    // the all-zero silence. Each 72-byte packet holds six such frames.
    for (size_t f = 0; f < audio.size(); f += 12) audio[f] = 1;
    // Only the addresses are used: each submission gets its own element as its key. One is used
    // per 5 ms step at most, so the longest case, 900 ms, needs no more than 180. Feeding for over
    // 10 s would need a larger array.
    int keys[2000];
    int64_t now = 0;
    int n = 0;
    const int end_ms = c.cancel_ms;
    // A step is as long as one transfer, 40 packets in 5 ms, so one submission per step leaves no
    // gap. Feeding until 100 ms makes 20 transfers, at 0 to 95 ms, and then nothing follows.
    for (; now < end_ms * 1000; now += 5000) {
        const bool feeding = now < c.feed_until_ms * 1000;
        // The first step submits even when there is no audio to feed, so that never_played still
        // has a stream, made of one silent transfer.
        if (feeding || n == 0) {
            ASSERT_EQ(model_submit(m, now, &keys[n++], 1, 0x02, 40, lengths.data(), 40 * 72,
                                   feeding ? audio.data() : std::vector<uint8_t>(40 * 72, 0).data()),
                      0);
        }
        model_advance(m, now + 5000);
        model_begin_pass(m);
        std::vector<model_completion> done;
        model_take_due(m, done);
    }
    // Given to the model only after the loop, although the time may lie well before now. With -1
    // the field is left as model_begin() set it.
    if (c.request_ms >= 0) m.stop_request_us = c.request_ms * 1000;
    for (model_transfer& t : m.transfers) model_cancel(m, now, t.key);
    model_begin_pass(m);
    std::vector<model_completion> done;
    model_take_due(m, done);
    model_release_interface(m, now, 1);
    model_release_interface(m, now, 0);
    // The model answers with a reason, and an empty one means clean. Printing it tells at once why
    // a case went the other way.
    EXPECT_EQ(model_not_clean_because(m).empty(), c.clean) << model_not_clean_because(m);
    model_end(m, now);
}

// In the first case audio ends at 400 ms, after the stop request at 380, so the silence until 900
// does not count against it. In the last two the cancel takes the request's place: audio ending at
// 100 leaves a 200 ms gap before 300, while audio until 500 reaches it.
INSTANTIATE_TEST_SUITE_P(
    Runs, Verdict,
    ::testing::Values(verdict_case{"audio_up_to_the_stop", 400, 380, 900, true},
                      verdict_case{"never_played", 0, 300, 350, false},
                      verdict_case{"stopped_playing_long_before_the_stop", 100, 400, 450, false},
                      verdict_case{"stop_before_any_audio", 400, 0, 450, false},
                      verdict_case{"no_signal_and_a_gap_before_the_cancel", 100, -1, 300, false},
                      verdict_case{"no_signal_and_audio_up_to_the_cancel", 500, -1, 500, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
