// One clean run of the real program under valgrind's memcheck on the
// simulated device: streaming with a writer, stopped by a request. Memcheck
// must report no error (invalid access, uninitialised value used, definite
// leak). Exit 77 (skipped) when valgrind is not installed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "e2e_run.h"
#include "run_checks.h"

int main() {
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        std::puts("valgrind is not installed: skipped");
        return 77;
    }
    e2e_options options;
    options.wrapper = {"/usr/bin/valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                       "--errors-for-leak-kinds=definite", "--track-origins=yes", "--trace-children=no"};
    options.scenario = "signal_at=2000:SIGINT";
    options.writer = pipe_writer::continuous;
    options.frames = 48000;
    options.timeout_ms = 240000;
    const e2e_result r = run_brindlecast(options);
    const bool clean = r.exited && r.exit_status == 0 && r.err.find("ERROR SUMMARY: 0 errors") != std::string::npos &&
                       ends_with_cleanup(r) && device_handback(r) == kFullHandback &&
                       freed_in_flight_or_protocol_errors(r).empty();
    if (!clean) {
        std::printf("memcheck run not clean:\n%s\n", describe(r).c_str());
        return 1;
    }
    std::puts("memcheck: 0 errors; device handed back; nothing freed in flight");
    return 0;
}
