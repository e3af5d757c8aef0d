#include "private_rtkit.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipewire_session.h"

namespace {

// Checks before it looks at the time, so a condition that already holds costs no sleep. Only the
// 20 ms sleeps count towards timeout_ms; a slow check makes the real wait longer.
template <typename Check>
bool wait_until(Check check, int timeout_ms) {
    for (int waited = 0;; waited += 20) {
        if (check()) return true;
        if (waited > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The guard matters: with the default pid of -1 the second kill would signal every process this
// user may signal. The group comes first, to reach what the child started, then the child itself
// in case it leads no group. waitpid has no time limit, so this blocks until the child has exited.
void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CAP_SYS_NICE in this process's effective set: what RTKit (root) has and
// needs to make another process's thread real-time when that process's own
// limits refuse it.
bool may_raise_other_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // Skips the seven characters of the label; strtoull passes over the blank after it and
        // reads the mask as hexadecimal.
        const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (caps & (1ULL << 23)) != 0;  // CAP_SYS_NICE is capability 23
    }
    return false;
}

}  // namespace

bool start_private_rtkit(private_rtkit& r, rtkit_service service) {
    // Tested before anything is created, so this refusal leaves nothing behind. The later failures
    // leave dir and bus set, for stop_private_rtkit to clear.
    if (service == rtkit_service::granting && !may_raise_other_threads()) {
        r.why_not = "the stand-in RTKit cannot grant real-time here: it needs CAP_SYS_NICE, as rtkit-daemon has "
                    "(running as root), to raise another process's thread; this user has not";
        return false;
    }
    char pattern[] = "/tmp/brindlecast-rtkit-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        r.why_not = "no temporary directory";
        return false;
    }
    r.dir = pattern;
    const std::string socket = r.dir + "/system_bus_socket";
    r.address = "unix:path=" + socket;
    r.log_path = r.dir + "/rtkit.log";
    // Anyone may own a name and call anything: the stand-in's own checks are what is tested.
    std::ofstream(r.dir + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>" << r.address << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    r.bus = start_player({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + r.dir + "/bus.conf"},
                         r.dir + "/dbus.log");
    if (!wait_until([&] { return std::filesystem::exists(socket); }, 5000)) {
        r.why_not = "the private system bus did not start: " + read_text(r.dir + "/dbus.log");
        return false;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", r.address.c_str(), 1);
    if (service == rtkit_service::absent) return true;
    std::vector<std::string> words = {FAKE_RTKIT_PROGRAM};
    if (service == rtkit_service::refusing) words.push_back("--refuse");
    words.push_back(r.address);
    words.push_back(r.log_path);
    r.service = start_player(words, r.dir + "/fake_rtkit.out");
    // The newline is part of the match, so a half-written line does not count as ready.
    if (!wait_until([&] { return read_text(r.log_path).find("ready\n") != std::string::npos; }, 5000)) {
        r.why_not = "the stand-in RTKit did not start: " + read_text(r.dir + "/fake_rtkit.out");
        return false;
    }
    return true;
}

void stop_private_rtkit(private_rtkit& r) {
    end(r.service);
    end(r.bus);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!r.dir.empty()) std::filesystem::remove_all(r.dir);
    r.dir.clear();
}

std::vector<std::string> rtkit_requests(const private_rtkit& r) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(r.log_path));
    for (std::string line; std::getline(in, line);)
        if (line != "ready") lines.push_back(line);
    return lines;
}

// The words are a prefix to which the caller adds the program. The limit is given as soft:hard, so
// the default yields --memlock=8388608:8388608 and the program cannot raise it again without
// privilege. Root also needs the bounding set cut, or an exec would hand the capabilities back.
std::vector<std::string> desktop_limits_wrapper(long memlock_bytes) {
    const std::string memlock = std::to_string(memlock_bytes);
    std::vector<std::string> words = {"prlimit", "--rtprio=0:0", "--memlock=" + memlock + ":" + memlock};
    if (geteuid() == 0) {
        words.insert(words.end(), {"setpriv", "--inh-caps=-all", "--bounding-set=-sys_nice,-ipc_lock"});
    }
    return words;
}

std::string mark_next_runs() {
    static int runs = 0;
    const std::string marker = std::to_string(getpid()) + "-" + std::to_string(++runs);
    setenv("BRINDLECAST_TEST_MARK", marker.c_str(), 1);
    return marker;
}

pid_t find_marked_program(const std::string& marker) {
    const std::string wanted = "BRINDLECAST_TEST_MARK=" + marker;
    // The kernel's exe link holds a resolved path, so the program's path must be resolved too
    // before they can be equal.
    const std::filesystem::path program = std::filesystem::weakly_canonical(BRINDLECAST_PROGRAM);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) != program) continue;
        const std::string environ = read_text(entry.path().string() + "/environ");
        for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
            // Comparing the closing NUL as well keeps a marker ending in -1 from matching one
            // ending in -12.
            if (environ.compare(at, wanted.size() + 1, wanted + '\0') == 0) return std::atoi(name.c_str());
            // Without a further NUL, find gives npos and the loop's + 1 would wrap to 0, scanning
            // the same text for ever.
            if (environ.find('\0', at) == std::string::npos) break;
        }
    }
    return 0;
}

process_snapshot snapshot_process(pid_t pid) {
    process_snapshot s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream status(read_text(base + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmLck:", 0) == 0) s.locked_kib = std::atol(line.c_str() + 6);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
        const std::string stat = read_text(task.path().string() + "/stat");
        // The command name may itself hold parentheses or blanks, so the last closing one marks
        // where the fixed fields start.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the command's closing parenthesis, from field 3 on: policy is field 41.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
            if (i == 41) s.thread_policies.push_back({std::atol(task.path().filename().c_str()), std::atoi(field.c_str())});
        }
    }
    // A process that has gone leaves locked_kib at -1 and the thread list empty, which makes the
    // snapshot not ok.
    s.ok = s.locked_kib >= 0 && !s.thread_policies.empty();
    return s;
}
