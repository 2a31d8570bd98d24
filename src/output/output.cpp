#include "output/output.hpp"

#include "pagora_config.hpp"
#include "settings.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

bool would_block(ssize_t result) { return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

namespace {

constexpr char head_200[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: Pagora/" PAGORA_WIRE_VERSION
    "\r\n"
    "Content-Length: %lld\r\n"
    "Content-Type: %s\r\n"
    "\r\n";

constexpr size_t copy_chunk = 4096;  // body bytes per write, and so per sent dump
// Files up to this size are read and sent with their head in one write.
constexpr size_t small_file_max = 16384;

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

// The head's fixed text around its two conversions.
constexpr std::string_view head_200_text = head_200;
constexpr size_t head_length_at = head_200_text.find("%lld");
constexpr size_t head_type_at = head_200_text.find("%s");
static_assert(head_length_at < head_type_at && head_type_at != std::string_view::npos,
              "the head has its length, then its type");
constexpr std::string_view head_before_length = head_200_text.substr(0, head_length_at);
constexpr std::string_view head_before_type =
    head_200_text.substr(head_length_at + 4, head_type_at - (head_length_at + 4));
constexpr std::string_view head_after_type = head_200_text.substr(head_type_at + 2);

// Formats the 200 head into head, as snprintf with head_200 would: every
// answer has one, and putting the pieces together costs a fraction of reading
// the format each time. Its length, or -1 when it does not fit.
int format_head_200(char (&head)[head_size], long long length, const char *type) {
    char digits[20];  // a sign and 19 digits
    const size_t digit_count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr - digits);
    const std::string_view type_text = type;
    const std::string_view pieces[] = {
        head_before_length, {digits, digit_count}, head_before_type, type_text, head_after_type};
    size_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    if (n >= sizeof head) return -1;
    char *at = head;
    for (std::string_view piece : pieces) {
        memcpy(at, piece.data(), piece.size());
        at += piece.size();
    }
    *at = '\0';
    return static_cast<int>(n);
}

// Waits until the connection f can take more bytes after a write came back
// with EAGAIN; false when its peer took none for send_stall_ms. poll reports a
// TCP socket writable only once a third of its send buffer is free (and, for a
// file body, less than half of file_unsent_max is left unsent), which a slow
// reader may take minutes to make, so it waits in steps of at most 1 s and also
// counts a shrinking send queue as the peer taking bytes.
bool wait_for_peer(int f) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(send_stall_ms);
    int queued = -1;
    if (ioctl(f, SIOCOUTQ, &queued) != 0) queued = -1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting{f, POLLOUT, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left < 1000 ? left : 1000));
        if (ready > 0) return true;  // room, or an error that the next write reports
        if (ready < 0 && errno != EINTR) return false;
        int now_queued = -1;
        if (ioctl(f, SIOCOUTQ, &now_queued) == 0) {
            if (queued >= 0 && now_queued < queued) deadline = clock::now() + std::chrono::milliseconds(send_stall_ms);
            queued = now_queued;
        }
    }
}

int given_up = -1;  // the connection last given up, until close_connection asks

// Gives up a connection whose peer stopped taking bytes: every later write to
// it fails at once, and its close resets it instead of leaving the kernel to
// push the queued bytes (see close_connection).
void give_up_peer(int f) {
    given_up = f;
    linger reset{1, 0};
    setsockopt(f, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shutdown(f, SHUT_RDWR);
}

// After a write to f came back with result and errno: true to go on (bytes
// went, or it was cut short by a signal, or the peer took more in time), false
// when the peer has gone or stalled.
bool write_went_on(int f, ssize_t result) {
    if (result > 0) return true;
    if (result < 0 && errno == EINTR) return true;
    if (would_block(result)) {
        if (wait_for_peer(f)) return true;
        give_up_peer(f);
    }
    return false;
}

// Every response ends with the close of its connection, so every write says
// more is to come: a tail shorter than a segment waits for the next write or
// for the close, whose FIN then leaves in the same segment. A short answer is
// one packet, not two, and its reader wakes once. Should the close be late (a
// console that blocks its flush), the kernel sends the tail after about 200 ms.
constexpr int send_flags = MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT;

// Writes all l bytes to the connection f, completing short writes; false when
// the peer has gone or stalled. The write comes first and the wait only after
// EAGAIN, so an answer that fits the send buffer costs one system call.
bool send_all(int f, const char *buf, size_t l) {
    while (l > 0) {
        ssize_t written = send(f, buf, l, send_flags);
        if (!write_went_on(f, written)) return false;
        if (written <= 0) continue;
        buf += written;
        l -= static_cast<size_t>(written);
    }
    return true;
}

// send_all for the parts of a gathered write; empty parts take no call.
bool writev_all(int f, iovec *parts, size_t count) {
    for (;;) {
        while (count > 0 && parts->iov_len == 0) {
            parts++;
            count--;
        }
        if (count == 0) return true;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t written = sendmsg(f, &message, send_flags);
        if (!write_went_on(f, written)) return false;
        if (written <= 0) continue;
        auto done = static_cast<size_t>(written);
        while (done > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            parts++;
            count--;
        }
        if (done > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
}

// The 200 head announcing `announced` bytes, then the body, which is the
// pieces in order: two writes and two sent dumps when a traffic log is open,
// else one gathered write.
void send_head_and_body(int out, long long announced, const char *type, const std::string_view *body_parts,
                        size_t count) {
    constexpr size_t body_parts_max = 4;
    char head[head_size];
    int n = format_head_200(head, announced, type);
    if (n < 0 || count > body_parts_max) {
        not_found(out);
        return;
    }
    iovec parts[1 + body_parts_max];
    parts[0] = {head, static_cast<size_t>(n)};
    for (size_t i = 0; i < count; i++) parts[1 + i] = {const_cast<char *>(body_parts[i].data()), body_parts[i].size()};
    if (logfile) {
        if (write_quick(out, head, static_cast<size_t>(n))) {
            record_parts(0, body_parts, count);
            writev_all(out, parts + 1, count);
        }
        return;
    }
    writev_all(out, parts, 1 + count);
}

}  // namespace

bool forget_given_up(int f) {
    bool was = given_up == f;
    given_up = -1;
    return was;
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

UniqueFd open_regular_file(const char *filename, long long *size, struct stat *seen) {
    UniqueFd fd(open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    *size = static_cast<long long>(st.st_size);
    if (seen) *seen = st;
    return fd;
}

bool write_quick(int f, const char *buf, size_t l) {
    if (logfile) record(0, buf, l);
    return send_all(f, buf, l);
}

bool send_head_200(int out, long long length, const char *type) {
    char head[head_size];
    int n = format_head_200(head, length, type);
    if (n < 0) {
        not_found(out);  // only a caller's over-long type could get here
        return false;
    }
    // The body follows at once, and the head leaves in its first segment
    // (see send_flags) instead of alone, where the body would wait for its ACK.
    if (logfile) record(0, head, static_cast<size_t>(n));
    return send_all(out, head, static_cast<size_t>(n));
}

void send_response_200(int out, const char *type, const char *body, size_t length) {
    const std::string_view whole(body, length);
    send_head_and_body(out, static_cast<long long>(length), type, &whole, 1);
}

void send_response_200(int out, const char *type, const std::string_view *body_parts, size_t count) {
    long long length = 0;
    for (size_t i = 0; i < count; i++) length += static_cast<long long>(body_parts[i].size());
    send_head_and_body(out, length, type, body_parts, count);
}

void send_file_200(int out, int fd, long long size, const char *type) {
    if (logfile == nullptr && size <= static_cast<long long>(small_file_max)) {
        // Read whole, a small file leaves with its head in one write, which
        // costs less than a head and a sendfile.
        char body[small_file_max];
        size_t got = 0;
        while (got < static_cast<size_t>(size)) {
            ssize_t n = read(fd, body + got, static_cast<size_t>(size) - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // one that shrank sends what it has
            got += static_cast<size_t>(n);
        }
        const std::string_view read_whole(body, got);
        send_head_and_body(out, size, type, &read_whole, 1);
        return;
    }
    if (send_head_200(out, size, type)) send_file(out, fd, size);
}

void not_found(int out) {
    write_quick(out, response_404, sizeof response_404 - 1);
    if (verbose >= 1) printf("\tHTTP/1.1 404 Not Found\n");
}

void copy_file(int out, const char *filename, long long length) {
    long long ignored_size = 0;
    if (UniqueFd fd = open_regular_file(filename, &ignored_size)) {
        send_file(out, fd.get(), length);
        return;
    }
    if (verbose >= 1) printf("FILE: %s Not Found\n", filename);
    not_found(out);
}

void send_file(int out, int fd, long long length) {
    // On a socket pair (the tests) the option fails, and changes nothing.
    if (length > file_unsent_max)
        setsockopt(out, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &file_unsent_max, sizeof file_unsent_max);
    if (logfile == nullptr) {
        // Nothing to dump, so the kernel can move the bytes itself. A file that
        // grew is cut at length; one that shrank sends what it has.
        while (length > 0) {
            size_t want = length > static_cast<long long>(sendfile_step) ? sendfile_step : static_cast<size_t>(length);
            ssize_t sent = sendfile(out, fd, nullptr, want);
            if (sent == 0) break;  // the file ends early
            if (!write_went_on(out, sent)) break;
            if (sent > 0) length -= sent;
        }
        return;
    }
    // The log gets each chunk before its write, and nothing after the first
    // write that fails: it shows what was sent, not the rest of the file.
    char chunk[copy_chunk];
    while (length > 0) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t count = static_cast<long long>(got) > length ? static_cast<size_t>(length) : static_cast<size_t>(got);
        if (!write_quick(out, chunk, count)) break;
        length -= static_cast<long long>(count);
    }
}
