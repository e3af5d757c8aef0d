#include "e2e_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

constexpr char kNoPseudoTerminal[] = "no pseudo-terminal: openpty: ";

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct writer_shared {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> resume{false};  // resume_after_text seen as often as asked
    std::atomic<int64_t> frames_written{0};
    std::atomic<int> pipe_capacity{0};
    std::atomic<int64_t> done_ms{-1};  // when the writer had written every frame
    std::vector<write_stamp> stamps;   // the writer's alone until it is joined
};

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Opens the pipe for writing once a reader has it open; -1 when stopped first.
int open_for_writing(const std::string& path, const writer_shared& shared) {
    int fd = -1;
    while (!shared.stop.load()) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Asks for a pipe of size bytes, or as near below it as the system allows.
void enlarge_pipe(int fd, int size) {
    while (fcntl(fd, F_SETPIPE_SZ, size) < 0 && size > 65536) size /= 2;
}

// Puts bytes into the pipe before any reader exists; returns a write end
// that keeps them there (the read-write end used to write them is closed,
// so the writer still sees EPIPE once the program has gone).
int prefill_pipe(const std::string& path, int bytes, int pipe_bytes) {
    const int both = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (both < 0) return -1;
    if (pipe_bytes > 0) enlarge_pipe(both, pipe_bytes);
    std::vector<uint8_t> stale;
    counter_frames(1, bytes / kCounterFrameBytes + 1, stale);
    stale.resize(static_cast<size_t>(bytes));
    size_t done = 0;
    while (done < stale.size()) {
        const ssize_t n = write(both, stale.data() + done, stale.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    close(both);
    return writer;
}

void write_counter_stream(const std::string& path, int fd, const e2e_options& options, writer_shared& shared) {
    if (fd < 0) fd = open_for_writing(path, shared);
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    while (!shared.go.load() && !shared.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared.pipe_capacity.store(fcntl(fd, F_GETPIPE_SZ));  // as the program left it, before any enlarging here
    std::vector<uint8_t> bytes;
    counter_frames(1, options.frames, bytes);
    if (options.pipe_bytes > 0) enlarge_pipe(fd, options.pipe_bytes);
    // All at once: the pipe is made large enough, as far as allowed, for every frame to wait in it.
    if (options.writer == pipe_writer::all_at_once)
        enlarge_pipe(fd, static_cast<int>(std::min<size_t>(std::max<size_t>(bytes.size(), 65536), 1 << 20)));
    const size_t block = options.writer == pipe_writer::all_at_once ? bytes.size()
                                                                    : static_cast<size_t>(std::max(1, options.block_bytes));
    // The stale bytes were the stream's own start; the writer goes on from there.
    size_t done = std::min(bytes.size(), static_cast<size_t>(std::max(0, options.stale_bytes)));
    bool paused = options.pause_at_byte <= 0;
    while (done < bytes.size() && !shared.stop.load()) {
        if (!paused && done >= static_cast<size_t>(options.pause_at_byte)) {
            paused = true;
            if (options.reopen) close(fd);
            if (options.resume_after_text.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
            while (!options.resume_after_text.empty() && !shared.resume.load() && !shared.stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (options.reopen && (fd = open_for_writing(path, shared)) < 0) return;
            // A new writer starts a stream of its own, on a frame boundary:
            // the rest of the frame the first one left unfinished is never sent.
            if (options.reopen) done = (done + kCounterFrameBytes - 1) / kCounterFrameBytes * kCounterFrameBytes;
        }
        size_t size = std::min(block, bytes.size() - done);
        if (!paused) size = std::min(size, static_cast<size_t>(options.pause_at_byte) - done);
        const ssize_t n = write(fd, bytes.data() + done, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the program closed its end
        }
        done += static_cast<size_t>(n);
        shared.frames_written.store(static_cast<int64_t>(done / kCounterFrameBytes));
        if (options.stamp_writes) shared.stamps.push_back({static_cast<int64_t>(done / kCounterFrameBytes), monotonic_ns()});
        if (options.block_pause_ms > 0 && options.writer == pipe_writer::continuous)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.block_pause_ms));
    }
    if (done == bytes.size()) shared.done_ms.store(now_ms());
    close(fd);
}

// The "flags:" of /proc/PID/fdinfo/FD (octal), -1 when it cannot be read.
size_t count_of_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every thread of the process and its scheduling policy (field 41 of its stat).
std::vector<thread_policy> thread_policies(pid_t pid) {
    std::vector<thread_policy> threads;
    std::error_code error;
    // Stepped with an error code: a listing that fails part way ends the
    // sample (retried by sample_threads) instead of throwing.
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        // A thread that ends between the listing and the read fails the read
        // (ESRCH), which the stream's buffer throws: that thread is gone.
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
        }
        threads.push_back({std::atoi(entry.path().filename().c_str()), stat.substr(open + 1, close - open - 1),
                           std::atoi(field.c_str())});
    }
    return threads;
}

// A sample of the program's threads always holds its main thread (tid ==
// pid) while it runs: a listing without it is retried (a read of /proc
// refused for a moment on a loaded machine), for up to a second; a sample
// that still lacks it is kept so, for the test to fail on.
std::vector<thread_policy> sample_threads(pid_t pid) {
    std::vector<thread_policy> threads;
    for (int attempt = 0; attempt < 100; ++attempt) {
        threads = thread_policies(pid);
        for (const thread_policy& t : threads)
            if (t.tid == pid) return threads;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return threads;
}

int description_flags(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key)
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return static_cast<int>(std::stol(octal, nullptr, 8));
        }
    return -1;
}

// Runs the writer command with "{pipe}" replaced; the process id, or -1.
// The command leads a process group of its own, so that everything it
// started (a player it runs in the background, or one whose shell was
// killed) can be ended with it: a player left behind would play into the
// next test's node.
pid_t start_writer_command(const std::string& command, const std::string& pipe_path) {
    std::string text = command;
    for (size_t at = text.find("{pipe}"); at != std::string::npos; at = text.find("{pipe}", at + pipe_path.size()))
        text.replace(at, 6, pipe_path);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);  // the harness ignores it; a writer whose reader is gone should end
        execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // whichever of the two runs first
    return pid;
}

// True once the writer command has ended (its status is then stored). It
// is left unreaped, so that its process group's id cannot pass to another
// process before the group is ended.
bool writer_command_done(pid_t pid, int& exit_status) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return false;
    exit_status = info.si_code == CLD_EXITED ? info.si_status : -1;
    return true;
}

int pipe_bytes_waiting(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

std::vector<std::string> child_environment(const std::string& scenario) {
    std::vector<std::string> env;
    std::string preload = BRINDLECAST_SIM_LIBRARY;
    const std::string runtime = BRINDLECAST_SANITIZER_RUNTIME;
    if (!runtime.empty()) preload = runtime + ":" + preload;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("BRINDLECAST_SIM=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = entry + ":verify_asan_link_order=0";
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back(asan);
    env.push_back("BRINDLECAST_SIM=" + scenario);
    return env;
}

void split_stderr(const std::string& all, e2e_result& result) {
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        else ++end;
        const std::string line = all.substr(start, end - start);
        // A handler's message may share a line with the summary; the prefix is searched for.
        const size_t at = line.find("[sim] ");
        if (at == std::string::npos) {
            result.err += line;
        } else {
            result.err += line.substr(0, at);
            if (at > 0) result.err += '\n';
            result.sim_err += line.substr(at);
        }
        start = end;
    }
}

}  // namespace

std::string e2e_result::sim_line(const std::string& prefix) const {
    const std::string wanted = "[sim] " + prefix;
    size_t at = sim_err.find(wanted);
    if (at == std::string::npos) return "";
    const size_t end = sim_err.find('\n', at);
    return sim_err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

namespace {

// The program's own read count (every read call), -1 once it is gone.
int64_t bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Writes the configuration into the gate once the program opens it, after
// sending the signal; gives up when stopped.
void open_gate(const std::string& path, const std::string& text, pid_t pid, int signal_number,
               const writer_shared& shared) {
    const int fd = open_for_writing(path, shared);
    if (fd < 0) return;
    kill(pid, signal_number);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A pipe of one page, already full: a write to it can only block or fail.
bool make_full_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::vector<char> filler(4096, '.');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    while (write(fds[1], filler.data(), 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    return true;
}

}  // namespace

e2e_result run_brindlecast(const e2e_options& options) {
    e2e_result result;
    std::string gate_text;
    char dir_template[] = "/tmp/brindlecast_e2e_XXXXXX";
    const char* dir_path = mkdtemp(dir_template);
    if (dir_path == nullptr) return result;
    const std::string dir = dir_path;
    result.pipe_path = dir + "/audio.pipe";
    if (mkfifo(result.pipe_path.c_str(), 0600) != 0) return result;
    const std::string trace_path = dir + "/trace.jsonl", capture_path = dir + "/capture.wav";
    std::string scenario = options.scenario;
    auto add = [&](const std::string& item) { scenario += (scenario.empty() ? "" : ",") + item; };
    if (options.want_trace) add("trace=" + trace_path);
    if (options.want_capture) add("capture=" + capture_path);
    const std::string gate_path = dir + "/scenario.pipe";
    if (options.signal_in_startup) {
        if (mkfifo(gate_path.c_str(), 0600) != 0) return result;
        std::string lines = scenario;
        for (char& c : lines)
            if (c == ',') c = '\n';
        scenario = "scenario=" + gate_path;
        gate_text = lines + "\n";
    }

    std::vector<std::string> args = options.args;
    if (args.empty()) args = {"-r", "48000", "-p", "2", "--pipe", "{pipe}", "--minimal-log"};
    args.insert(args.begin(), BRINDLECAST_PROGRAM);
    args.insert(args.begin(), options.wrapper.begin(), options.wrapper.end());
    for (std::string& a : args)
        if (a == "{pipe}") a = result.pipe_path;
    if (!options.wrapper.empty() && options.wrapper[0].find('/') == std::string::npos) {
        // execve does not search PATH.
        for (const char* d : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
            if (access((std::string(d) + options.wrapper[0]).c_str(), X_OK) == 0) {
                args[0] = d + options.wrapper[0];
                break;
            }
    }
    const std::vector<std::string> env = child_environment(scenario);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    signal(SIGPIPE, SIG_IGN);
    const int stale_fd = options.stale_bytes > 0 ? prefill_pipe(result.pipe_path, options.stale_bytes, options.pipe_bytes) : -1;
    if (options.stale_bytes > 0 && stale_fd < 0) return result;
    using output = e2e_options::output;
    int out_pipe[2] = {-1, -1}, err_pipe[2];
    const std::string stdout_path = dir + "/stdout.txt";
    if (options.stdout_to == output::captured && pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (options.stdout_to == output::unread_pipe && !make_full_pipe(out_pipe)) return result;
    if (options.stdout_to == output::unread_pty) {
        // out_pipe[0] is the master, held and never read; the child gets the terminal.
        if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, nullptr) != 0) {
            result.not_started_why = std::string(kNoPseudoTerminal) + std::strerror(errno);
            return result;
        }
        fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    }
    if (options.stdout_to == output::captured_pty) {
        struct winsize size = {};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(options.pty_columns);
        if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &size) != 0) {
            result.not_started_why = std::string(kNoPseudoTerminal) + std::strerror(errno);
            return result;
        }
        struct termios mode;
        if (tcgetattr(out_pipe[1], &mode) == 0) {
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
            tcsetattr(out_pipe[1], TCSANOW, &mode);
        }
        fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    }
    if (options.stdout_to == output::file) {
        out_pipe[0] = -1;
        out_pipe[1] = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_pipe[1] < 0) return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    int in_pipe[2] = {-1, -1};
    pid_t stdin_pid = -1;
    if (!options.stdin_command.empty()) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
        stdin_pid = fork();
        if (stdin_pid == 0) {
            dup2(in_pipe[1], STDOUT_FILENO);
            signal(SIGPIPE, SIG_DFL);
            execl("/bin/sh", "sh", "-c", options.stdin_command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in_pipe[1]);
        if (options.stdin_written_first) {
            pollfd waiting{in_pipe[0], POLLIN, 0};
            poll(&waiting, 1, 10000);
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_pipe[0] >= 0) dup2(in_pipe[0], STDIN_FILENO);
        if (in_pipe[0] < 0 && !options.stdin_file.empty()) {
            const int in = open(options.stdin_file.c_str(), O_RDONLY);
            if (in < 0) _exit(126);
            dup2(in, STDIN_FILENO);
        }
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (stale_fd >= 0) close(stale_fd);
        // As a shell starts it: the harness's own ignored SIGPIPE must not be inherited.
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    if (pid < 0) return result;
    result.started = true;
    result.pid = pid;

    writer_shared shared;
    if ((options.stdout_to != output::captured && options.stdout_to != output::captured_pty) ||
        options.write_after_text.empty())
        shared.go.store(true);
    std::thread gate;
    if (options.signal_in_startup)
        gate = std::thread(open_gate, gate_path, gate_text, pid, options.stop_signal, std::cref(shared));
    std::thread writer;
    int idle_fd = stale_fd;  // a write end nobody writes to, kept open for the run
    pid_t command_pid = -1;
    bool command_done = false;
    int watch_fd = -1;  // a read end that never reads: how much waits in the pipe
    paced_writer_stats paced_stats;
    if (options.writer == pipe_writer::paced) {
        writer = std::thread([&] {
            paced_stats = run_paced_writer(result.pipe_path, options.paced_rate, options.paced_block_frames,
                                           options.paced_period_ms, shared.go, shared.stop, options.stamp_writes,
                                           &options.paced_how);
        });
    } else if (options.writer != pipe_writer::none && options.writer != pipe_writer::command) {
        writer = std::thread(write_counter_stream, result.pipe_path, stale_fd, std::cref(options), std::ref(shared));
        idle_fd = -1;  // the writer owns and closes it
    }

    std::string err_all;
    const int64_t deadline = now_ms() + options.timeout_ms;
    bool stop_sent = false;
    std::vector<size_t> sampled;  // copies of each sample_threads_after text seen
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer, which defers a signal's handler to its own
    // delivery points, a stop signal sent while the machine is loaded is now
    // and then never handed to the program's handler (seen with the
    // interface-wait loops: the signal consumed, the handler never run; the
    // plain and ASan builds never lose one). There the request is repeated
    // every 2 s until the program ends, as a user would press Ctrl+C again.
    int64_t last_stop_ms = 0;
#endif
    // An unread pipe is held open, never polled: nobody reads it.
    const int unread_fd = options.stdout_to == output::unread_pipe ? out_pipe[0] : -1;
    const int pty_master = options.stdout_to == output::unread_pty ? out_pipe[0] : -1;
    const bool read_stdout = options.stdout_to == output::captured || options.stdout_to == output::captured_pty;
    pollfd fds[2] = {{read_stdout ? out_pipe[0] : -1, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    bool resized = false;
    int open_fds = fds[0].fd >= 0 ? 2 : 1;
    while (open_fds > 0) {
#if defined(__SANITIZE_THREAD__)
        if (stop_sent && last_stop_ms == 0) last_stop_ms = now_ms();
        if (stop_sent && now_ms() - last_stop_ms >= 2000) {
            kill(pid, options.stop_signal);
            last_stop_ms = now_ms();
        }
#endif
        if (now_ms() >= deadline && !result.timed_out) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        if (poll(fds, 2, 50) < 0 && errno != EINTR) break;
        for (pollfd& p : fds) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[4096];
            const ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open_fds;
                continue;
            }
            (p.fd == out_pipe[0] ? result.out : err_all).append(chunk, static_cast<size_t>(n));
        }
        if (fds[0].fd >= 0 && !options.close_stdout_after_text.empty() &&
            result.out.find(options.close_stdout_after_text) != std::string::npos) {
            close(fds[0].fd);  // the reader is gone: further writes meet EPIPE
            fds[0].fd = -1;
            --open_fds;
        }
        if (!resized && options.stdout_to == output::captured_pty && !options.resize_after_text.empty() &&
            result.out.find(options.resize_after_text) != std::string::npos) {
            struct winsize size = {};
            size.ws_row = 40;
            size.ws_col = static_cast<unsigned short>(options.resize_columns);
            ioctl(out_pipe[0], TIOCSWINSZ, &size);
            kill(pid, SIGWINCH);  // no controlling terminal: the kernel sends it to nobody
            resized = true;
        }
        if (!shared.go.load() && result.out.find(options.write_after_text) != std::string::npos) {
            shared.go.store(true);
            result.stdout_status_flags = description_flags(pid, STDOUT_FILENO);
            if (options.writer == pipe_writer::command) {
                watch_fd = open(result.pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                command_pid = start_writer_command(options.writer_command, result.pipe_path);
            }
        }
        if (!options.resume_after_text.empty() && !shared.resume.load() &&
            count_of_text(result.out, options.resume_after_text) >= static_cast<size_t>(options.resume_after_count))
            shared.resume.store(true);
        for (size_t i = 0; i < options.sample_threads_after.size(); ++i) {
            const std::string& text = options.sample_threads_after[i];
            if (sampled.size() < options.sample_threads_after.size()) sampled.resize(options.sample_threads_after.size());
            for (size_t n = count_of_text(result.out, text); sampled[i] < n; ++sampled[i])
                result.thread_samples.push_back({text, sample_threads(pid)});
        }
        if (command_pid > 0 && !command_done) command_done = writer_command_done(command_pid, result.writer_exit_status);
        if (!stop_sent && options.stop_when_writer_done && command_done && pipe_bytes_waiting(watch_fd) == 0) {
            kill(pid, options.stop_signal);
            stop_sent = true;
        }
        if (!stop_sent && !options.stop_after_text.empty() &&
            result.out.find(options.stop_after_text) != std::string::npos) {
            kill(pid, options.stop_signal);
            stop_sent = true;
        }
        const int64_t writer_done = shared.done_ms.load();
        if (!stop_sent && options.stop_after_writer_done_ms >= 0 && writer_done >= 0 &&
            now_ms() >= writer_done + options.stop_after_writer_done_ms) {
            kill(pid, options.stop_signal);
            stop_sent = true;
        }
        if (!stop_sent && options.stop_after_read_bytes > 0 && bytes_read_by(pid) >= options.stop_after_read_bytes) {
            kill(pid, options.stop_signal);
            stop_sent = true;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    shared.stop.store(true);
    if (writer.joinable()) writer.join();
    if (stdin_pid > 0) {
        // The program has ended: a writer still writing meets a closed pipe.
        int writer_status = 0;
        while (waitpid(stdin_pid, &writer_status, 0) < 0 && errno == EINTR) {
        }
        result.writer_exit_status = WIFEXITED(writer_status) ? WEXITSTATUS(writer_status) : -1;
    }
    if (command_pid > 0) {
        // The command and whatever of it is still running (done or not, its
        // background children may be): nothing it started outlives the run.
        kill(-command_pid, SIGKILL);
        while (waitpid(command_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (watch_fd >= 0) close(watch_fd);
    if (pty_master >= 0) close(pty_master);
    if (gate.joinable()) gate.join();
    if (unread_fd >= 0) {
        // What got past the filler, if anything.
        fcntl(unread_fd, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        size_t filler = 0;
        for (ssize_t n; (n = read(unread_fd, chunk, sizeof chunk)) > 0;) {
            for (ssize_t i = 0; i < n; ++i) {
                if (filler < 4096 && chunk[i] == '.') ++filler;
                else result.out += chunk[i];
            }
        }
        close(unread_fd);
    }
    if (options.stdout_to == output::file) {
        std::ifstream file(stdout_path, std::ios::binary);
        result.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (idle_fd >= 0) close(idle_fd);
    result.frames_written = shared.frames_written.load();
    result.pipe_capacity = shared.pipe_capacity.load();
    result.write_stamps = std::move(shared.stamps);
    result.paced = paced_stats;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    split_stderr(err_all, result);
    if (options.want_trace) result.trace = read_trace(trace_path);
    if (options.want_capture) result.capture = read_wav_capture(capture_path);
    if (std::getenv("BRINDLECAST_E2E_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return result;
}

std::string simulated_device_path() {
    char path[PATH_MAX];
    return realpath(BRINDLECAST_SIM_LIBRARY, path) != nullptr ? path : BRINDLECAST_SIM_LIBRARY;
}

std::string describe(const e2e_result& r) {
    auto tail = [](const std::string& s) { return s.size() > 1500 ? "..." + s.substr(s.size() - 1500) : s; };
    return "started " + std::to_string(r.started) + (r.not_started_why.empty() ? "" : " (" + r.not_started_why + ")") +
           ", exit " + std::to_string(r.exit_status) + ", signal " +
           std::to_string(r.term_signal) + (r.timed_out ? ", TIMED OUT" : "") + "\n--- stdout:\n" + tail(r.out) +
           "\n--- stderr:\n" + tail(r.err) + "\n--- sim:\n" + r.sim_err;
}

std::string no_pseudo_terminal(const e2e_result& r) {
    return r.not_started_why.rfind(kNoPseudoTerminal, 0) == 0 ? r.not_started_why : std::string();
}
