// Runs of a bench driver side by side: up to `jobs` at once, each in a
// process of its own (so each program's CPU time and memory are its own),
// their report lines printed in the order of the runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// run(i, text) does run i, appends its report to text and says whether it
// was clean. Returns the number of runs that were not.
template <typename Run>
int run_in_batches(size_t count, int jobs, Run run) {
    int unclean = 0;
    const size_t batch = static_cast<size_t>(std::max(1, jobs));
    for (size_t first = 0; first < count; first += batch) {
        const size_t end = std::min(count, first + batch);
        std::vector<int> fds;
        std::vector<pid_t> pids;
        for (size_t i = first; i < end; ++i) {
            int p[2];
            if (pipe(p) != 0) return static_cast<int>(count);
            const pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                std::string text;
                const bool clean = run(i, text);
                ssize_t w = write(p[1], text.data(), text.size());
                (void)w;
                _exit(clean ? 0 : 1);
            }
            close(p[1]);
            fds.push_back(p[0]);
            pids.push_back(pid);
        }
        for (size_t j = 0; j < fds.size(); ++j) {
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[j], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            close(fds[j]);
            int status = 0;
            waitpid(pids[j], &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++unclean;
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    return unclean;
}
