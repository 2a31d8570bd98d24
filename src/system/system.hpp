// System helpers that every floor above may use: a descriptor holder, the
// regular-file opener, the would-block test, a check for descriptors to
// spare, a clock, the machine's addresses.
// Includes nothing of the project.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <utility>

// Owns one open descriptor and closes it; moves, never copies.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// True when a call on a non-blocking descriptor returned result because it
// would have had to wait.
bool would_block(ssize_t result);

// Opens a file for reading without blocking on FIFOs or devices: an empty
// holder unless it is a regular file. Its length at the open goes to *size.
UniqueFd open_regular_file(const char *filename, long long *size);

// True when count more descriptors (at most 4) cannot be opened now because
// the process or the system has run out of them (or of memory for them).
bool descriptors_short(int count);

// Milliseconds on a clock that only goes forward.
long long now_ms();

// The machine's IPv4 addresses on interfaces that are up, loopback ones left
// out, in the system's order: at most max of them into out; their count.
int machine_addresses(in_addr *out, int max);
