/*
 * Turns raw system calls into plain answers by reading what they leave behind: errno, file modes,
 * interface flags. Each descriptor opened here goes straight into a UniqueFd, so an early return
 * closes it. Nothing is kept between calls.
 */
#include "system/system.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

// Must follow the call directly: another call in between may change errno.
bool would_block(ssize_t result) { return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

UniqueFd open_regular_file(const char *filename, long long *size) {
    UniqueFd fd(open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    // Asks the open descriptor, not the path, so type and size belong to the file that will be
    // read.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    *size = static_cast<long long>(st.st_size);
    return fd;
}

bool descriptors_short(int count) {
    // Keeps the descriptors open until the return, so that count of them are held at once; closing
    // each in turn would prove room for only one.
    UniqueFd held[4];
    for (int i = 0; i < count && i < 4; i++) {
        held[i] = UniqueFd(open("/", O_PATH | O_CLOEXEC));
        if (!held[i]) return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    }
    return false;
}

int machine_addresses(in_addr *out, int max) {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    int count = 0;
    for (const ifaddrs *i = all; i != nullptr && count < max; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        in_addr address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        bool seen = false;
        for (int k = 0; k < count && !seen; k++) seen = out[k].s_addr == address.s_addr;
        if (!seen) out[count++] = address;
    }
    freeifaddrs(all);
    return count;
}
