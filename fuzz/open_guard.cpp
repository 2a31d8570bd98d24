/*
 * Watches what a program opens between open_guard_begin and open_guard_end, and aborts on an open
 * for writing or outside the root. The __wrap_ and __real_ names follow the linker's --wrap
 * option: a call lands in the wrapper, which checks the path, makes the real call, then checks the
 * descriptor it got. These steps share the root, the path list and the watching flag as plain
 * globals.
 */
#include "open_guard.hpp"

#include "fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real_openat(int dirfd, const char *path, int flags, ...);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
DIR *__real_opendir(const char *path);
}

namespace {

bool watching = false;
std::string guard_root;
std::vector<std::string> paths;

// Expects a resolved path, and a root that is resolved too and has no trailing slash. The
// character after the prefix decides: with root /tmp/a, /tmp/a/x passes but /tmp/ab does not.
bool inside_root(const char *resolved) {
    size_t n = guard_root.size();
    return strncmp(resolved, guard_root.c_str(), n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

std::string context(const char *path) {
    std::string text = "opened \"" + shown(path) + "\"; this request opened:";
    for (const std::string &p : paths) text += " \"" + shown(p) + "\"";
    return text;
}

// Before the call: the path, or its directory when the path names nothing yet.
void check_path(const char *path, bool writes) {
    if (!watching) return;
    // Recorded before the checks, so the list also holds opens that fail, and context names the
    // current path last.
    paths.push_back(path);
    FUZZ_CHECK(!writes, "a file opened for writing: " + context(path));
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr) {
        FUZZ_CHECK(inside_root(resolved),
                   std::string("outside the working directory: ") + resolved + "; " + context(path));
        return;
    }
    // The parent is judged instead: "x" gives ".", "/x" gives "/", "a/b/x" gives "a/b". If that
    // does not resolve either, only check_fd remains.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (realpath(dir.c_str(), resolved) != nullptr) {
        FUZZ_CHECK(inside_root(resolved),
                   std::string("a directory outside the working directory: ") + resolved + "; " + context(path));
    }
}

// After the call: what the descriptor really is.
void check_fd(int fd, const char *path) {
    // A failed open leaves here before any call that could change the errno its caller reads.
    if (!watching || fd < 0) return;
    char link[64], resolved[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no NUL, so one byte is held back for it.
    ssize_t n = readlink(link, resolved, sizeof resolved - 1);
    FUZZ_CHECK(n > 0, "harness: readlink " + std::string(link));
    resolved[n] = '\0';
    FUZZ_CHECK(inside_root(resolved),
               std::string("descriptor outside the working directory: ") + resolved + "; " + context(path));
}

// O_RDONLY is 0 and cannot be tested as a bit, hence the mask. O_CREAT and O_TRUNC count even with
// read access, as they can change the disk.
bool flags_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }
// The plus may stand anywhere: "rb" only reads, while "r+", "rb+", "w" and "a" write.
bool mode_writes(const char *mode) { return mode[0] != 'r' || strchr(mode, '+') != nullptr; }

}  // namespace

void open_guard_begin(const std::string &root) {
    guard_root = root;
    // Cleared here and not at the end, so the paths stay readable after open_guard_end until the
    // next begin.
    paths.clear();
    watching = true;
}

void open_guard_end() { watching = false; }

const std::vector<std::string> &open_guard_paths() { return paths; }

extern "C" {

// The mode argument is there only with O_CREAT or O_TMPFILE; an int as passed.
#define OPEN_MODE(flags, last)                                                                                         \
    int mode = 0;                                                                                                      \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                                             \
        va_list args;                                                                                                  \
        va_start(args, last);                                                                                          \
        mode = va_arg(args, int);                                                                                      \
        va_end(args);                                                                                                  \
    }

int __wrap_open(const char *path, int flags, ...) {
    OPEN_MODE(flags, flags)
    check_path(path, flags_write(flags));
    int fd = __real_open(path, flags, mode);
    check_fd(fd, path);
    return fd;
}

int __wrap_open64(const char *path, int flags, ...) {
    OPEN_MODE(flags, flags)
    check_path(path, flags_write(flags));
    int fd = __real_open64(path, flags, mode);
    check_fd(fd, path);
    return fd;
}

int __wrap_openat(int dirfd, const char *path, int flags, ...) {
    OPEN_MODE(flags, flags)
    // Only paths from the working directory are checked by name; the
    // descriptor check below catches the rest.
    if (dirfd == AT_FDCWD || path[0] == '/') check_path(path, flags_write(flags));
    int fd = __real_openat(dirfd, path, flags, mode);
    check_fd(fd, path);
    return fd;
}

// fopen opens its file inside the C library, not through __wrap_open, so it needs checks of its
// own.
FILE *__wrap_fopen(const char *path, const char *mode) {
    check_path(path, mode_writes(mode));
    FILE *f = __real_fopen(path, mode);
    if (f) check_fd(fileno(f), path);
    return f;
}

FILE *__wrap_fopen64(const char *path, const char *mode) {
    check_path(path, mode_writes(mode));
    FILE *f = __real_fopen64(path, mode);
    if (f) check_fd(fileno(f), path);
    return f;
}

// A directory stream can only read, hence false. The descriptor from dirfd stays the stream's own
// and is not closed here.
DIR *__wrap_opendir(const char *path) {
    check_path(path, false);
    DIR *d = __real_opendir(path);
    if (d) check_fd(dirfd(d), path);
    return d;
}

}  // extern "C"
