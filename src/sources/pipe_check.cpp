/*
 * Sorts an input path by what stat says of it, refuses what cannot be played, and explains a
 * failed open with a hint to act on. Refusal rests on classify_input alone; a path that cannot be
 * examined is not refused, so a missing pipe is left for report_pipe_open_failure to explain.
 * Paths inside the suggested commands go through shell_word first.
 */
#include "sources/pipe_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

input_kind classify_input(const char* path, struct stat* info) {
    struct stat own {};
    struct stat& st = info != nullptr ? *info : own;
    // stat follows symbolic links, so a link to a pipe counts as a pipe; "-" is judged by
    // descriptor 0, whatever is attached to it.
    const int result = std::strcmp(path, "-") == 0 ? fstat(0, &st) : stat(path, &st);
    if (result != 0) return input_kind::unknown;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return input_kind::stream;
    if (S_ISREG(st.st_mode)) return input_kind::file;
    return input_kind::refused;
}

bool refuse_unplayable_input(const char* path, const char* shown_path) {
    struct stat info {};
    if (classify_input(path, &info) != input_kind::refused) return false;
    const char* what = S_ISCHR(info.st_mode)   ? "a character device"
                       : S_ISBLK(info.st_mode) ? "a block device"
                       : S_ISDIR(info.st_mode) ? "a directory"
                                               : "neither a pipe nor a file";
    std::fprintf(stderr,
                 "Error: %s is %s; --pipe reads a named pipe (mkfifo), a file, or standard input (-) from a "
                 "pipe or a file.\n",
                 shown_path, what);
    return true;
}

namespace {

// The path as a shell word, so that the hint can be pasted as it stands.
std::string shell_word(const char* path) {
    // An empty path is not plain, so it comes out as '' and stays a word of its own.
    bool plain = *path != '\0';
    for (const char* c = path; *c != '\0'; ++c)
        plain = plain && std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/.,:+=@%-", *c);
    if (plain) return path;
    std::string word = "'";
    for (const char* c = path; *c != '\0'; ++c) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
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
        // /run/snd/fifo gives /run/snd, /fifo gives / rather than an empty string, and a bare fifo
        // gives the current directory.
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
