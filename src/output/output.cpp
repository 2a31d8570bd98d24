#include "output/output.hpp"

#include "pagora_config.hpp"
#include "settings.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace {

constexpr char head_200[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: Pagora/" PAGORA_WIRE_VERSION "\r\n"
    "Content-Length: %lld\r\n"
    "Content-Type: %s\r\n"
    "\r\n";

constexpr size_t copy_chunk = 4096;  // body bytes per write, and so per sent dump

// Longest content type any handler sends ("application/x-softbook" is 22).
constexpr size_t content_type_max = 63;
// The head less its two conversions, the longest 64-bit length (a sign and 19
// digits), the longest type, and the NUL.
constexpr size_t head_size = sizeof head_200 - 1 - (sizeof "%lld" - 1) - (sizeof "%s" - 1) + 20 + content_type_max + 1;
static_assert(head_size <= 256, "a 200 head stays small enough for the stack of any handler");

// Linux moves at most 0x7ffff000 bytes per sendfile call; a step of 1 GiB stays
// below that and keeps the count of calls for the largest book small.
constexpr size_t sendfile_step = size_t{1} << 30;
static_assert(sendfile_step <= 0x7ffff000, "one sendfile call moves at most 0x7ffff000 bytes");

// Formats the 200 head into head; its length, or -1 when it does not fit.
int format_head_200(char (&head)[head_size], long long length, const char *type) {
    int n = snprintf(head, sizeof head, head_200, length, type);
    return n < 0 || static_cast<size_t>(n) >= sizeof head ? -1 : n;
}

// Writes all l bytes to the connection f, retrying EINTR and completing short
// writes; stops quietly on any other error, as the peer has gone. flags go to
// send.
void send_all(int f, const char *buf, size_t l, int flags) {
    while (l > 0) {
        ssize_t written = send(f, buf, l, flags | MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the peer has gone; the caller's response just ends here
        }
        buf += written;
        l -= static_cast<size_t>(written);
    }
}

// writev until every part is written, with send_all's error handling.
void writev_all(int f, iovec *parts, int count) {
    while (count > 0) {
        ssize_t written = writev(f, parts, count);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return;
        }
        auto done = static_cast<size_t>(written);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
}

}  // namespace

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
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    *size = static_cast<long long>(st.st_size);
    return fd;
}

void write_quick(int f, const char *buf, size_t l) {
    if (logfile) record(0, buf, l);
    send_all(f, buf, l, 0);
}

void send_head_200(int out, long long length, const char *type) {
    char head[head_size];
    int n = format_head_200(head, length, type);
    if (n < 0) {
        not_found(out);  // only a caller's over-long type could get here
        return;
    }
    // The body follows at once: MSG_MORE lets the head leave in its first
    // segment instead of alone, where the body would wait for its ACK.
    if (logfile) record(0, head, static_cast<size_t>(n));
    send_all(out, head, static_cast<size_t>(n), MSG_MORE);
}

void send_response_200(int out, const char *type, const char *body, size_t length) {
    char head[head_size];
    int n = format_head_200(head, static_cast<long long>(length), type);
    if (n < 0) {
        not_found(out);
        return;
    }
    if (logfile) {
        // Two sent dumps, the head and the body, from two writes.
        write_quick(out, head, static_cast<size_t>(n));
        write_quick(out, body, length);
        return;
    }
    iovec parts[] = {{head, static_cast<size_t>(n)}, {const_cast<char *>(body), length}};
    writev_all(out, parts, 2);
}

void not_found(int out) {
    write_quick(out, response_404, sizeof response_404 - 1);
    if (verbose >= 1) printf("\tHTTP/1.1 404 Not Found\n");
}

void copy_file(int out, const char *filename, long long length) {
    long long ignored_size = 0;
    UniqueFd fd = open_regular_file(filename, &ignored_size);
    if (!fd) {
        if (verbose >= 1) printf("FILE: %s Not Found\n", filename);
        not_found(out);
        return;
    }
    if (logfile == nullptr) {
        // Nothing to dump, so the kernel can move the bytes itself. A file that
        // grew is cut at length; one that shrank sends what it has.
        while (length > 0) {
            size_t want = length > static_cast<long long>(sendfile_step) ? sendfile_step : static_cast<size_t>(length);
            ssize_t sent = sendfile(out, fd.get(), nullptr, want);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;
            length -= sent;
        }
        return;
    }
    char chunk[copy_chunk];
    while (length > 0) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t count = static_cast<long long>(got) > length ? static_cast<size_t>(length) : static_cast<size_t>(got);
        write_quick(out, chunk, count);
        length -= static_cast<long long>(count);
    }
}
