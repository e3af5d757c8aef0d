#include "sources/pipe_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

bool is_named_pipe(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

void warn_unless_named_pipe(int fd, const char* path) {
    if (is_named_pipe(fd)) return;
    std::fprintf(stderr,
                 "Warning: %s is not a named pipe; whatever it holds when playback starts is drained as "
                 "stale data and not played (create one with mkfifo).\n",
                 path);
}

namespace {

// The path as a shell word, so that the hint can be pasted as it stands.
std::string shell_word(const char* path) {
    bool plain = *path != '\0';
    for (const char* c = path; *c != '\0'; ++c)
        plain = plain && std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/.,:+=@%-", *c);
    if (plain) return path;
    std::string word = "'";
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\'') word += "'\\''";
        else word += *c;
    }
    return word + "'";
}

bool directory_exists(const std::string& path) {
    struct stat info {};
    return stat(path.empty() ? "." : path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void report_pipe_open_failure(const char* path, int error) {
    std::fprintf(stderr, "Error opening FIFO pipe: %s\n", std::strerror(error));
    const std::string word = shell_word(path);
    if (error == ENOENT) {
        std::string directory = path;
        const std::size_t slash = directory.find_last_of('/');
        directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
        if (directory_exists(directory))
            std::fprintf(stderr, "Hint: %s does not exist; create the pipe with: mkfifo %s\n", path, word.c_str());
        else
            std::fprintf(stderr, "Hint: %s does not exist, nor does its directory; create both with: mkdir -p %s && mkfifo %s\n",
                         path, shell_word(directory.c_str()).c_str(), word.c_str());
    } else if (error == EACCES) {
        std::fprintf(stderr, "Hint: this user may not read %s (ls -l %s shows who may).\n", path, word.c_str());
    } else {
        std::fprintf(stderr, "Hint: the path given with --pipe was %s\n", path);
    }
}
