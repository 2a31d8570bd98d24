#include "output/output.hpp"

#include "pagora_config.hpp"
#include "settings.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char head_200[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: Pagora/" PAGORA_WIRE_VERSION
    "\r\n"
    "Content-Length: %lld\r\n"
    "Content-Type: %s\r\n"
    "\r\n";

// The head less its two conversions, the longest 64-bit length (a sign and 19
// digits), a type of 63 characters, and the NUL.
static_assert(sizeof head_200 - 1 - 4 - 2 + 20 + 63 + 1 <= head_size, "a head with a long type fits");

static_assert(file_step <= 0x7ffff000, "one sendfile call moves at most 0x7ffff000 bytes");

// Every response ends with the close of its connection, so every write says
// more is to come: a short answer then leaves with the close's FIN in one
// segment, and its reader wakes once.
constexpr int send_flags = MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT;

void add_part(Reply &reply, const void *bytes, size_t length, bool starts_dump) {
    if (reply.part_count == Reply::parts_max) return;  // no handler adds more; the answer stays short
    reply.parts[reply.part_count] = {const_cast<void *>(bytes), length};
    reply.starts_dump[reply.part_count] = starts_dump;
    reply.part_count++;
}

// The parts from next_part that one dump of the traffic log shows.
int parts_in_dump(const Reply &reply) {
    int n = 1;
    while (reply.next_part + n < reply.part_count && !reply.starts_dump[reply.next_part + n]) n++;
    return n;
}

void dump_parts(const Reply &reply, int first, int count) {
    std::string_view pieces[Reply::parts_max];
    for (int i = 0; i < count; i++)
        pieces[i] = {static_cast<const char *>(reply.parts[first + i].iov_base), reply.parts[first + i].iov_len};
    record_parts(0, pieces, static_cast<size_t>(count));
}

// After a send that returned result: the state it leaves, or `more` to go on.
enum class Step { more, waiting, failed };
Step after_send(ssize_t result) {
    if (result >= 0) return Step::more;
    if (errno == EINTR) return Step::more;
    if (would_block(result)) return Step::waiting;
    return Step::failed;
}

Step send_parts(int f, Reply &reply) {
    // A dump is written before its first byte is sent, an empty one too;
    // empty parts take no call.
    while (reply.next_part < reply.part_count) {
        if (logfile && !reply.part_dumped) {
            dump_parts(reply, reply.next_part, parts_in_dump(reply));
            reply.part_dumped = true;
        }
        if (reply.parts[reply.next_part].iov_len > 0) break;
        reply.next_part++;
        if (reply.next_part < reply.part_count && reply.starts_dump[reply.next_part]) reply.part_dumped = false;
    }
    if (reply.next_part == reply.part_count) return Step::more;
    // One part a write: MSG_MORE already puts a short head and body in one
    // packet.
    iovec &part = reply.parts[reply.next_part];
    ssize_t written = send(f, part.iov_base, part.iov_len, send_flags);
    if (written <= 0) {
        Step step = after_send(written);
        return step == Step::more && written == 0 ? Step::waiting : step;
    }
    reply.bytes_sent += written;
    auto done = static_cast<size_t>(written);
    part.iov_base = static_cast<char *>(part.iov_base) + done;
    part.iov_len -= done;
    if (part.iov_len == 0) {
        reply.next_part++;
        if (reply.next_part < reply.part_count && reply.starts_dump[reply.next_part]) reply.part_dumped = false;
    }
    return Step::more;
}

}  // namespace

void limit_unsent(int f) { setsockopt(f, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_max, sizeof unsent_max); }

void reply_reset(Reply &reply) {
    reply.part_count = 0;
    reply.next_part = 0;
    reply.part_dumped = false;
    reply.file = UniqueFd();
    reply.file_left = 0;
    reply.chunk_length = 0;
    reply.chunk_sent = 0;
    reply.bytes_sent = 0;
}

int reply_status(const Reply &reply) {
    return reply.part_count > 0 && reply.parts[0].iov_base == reply.head ? 200 : 404;
}

bool reply_head_200(Reply &reply, long long length, const char *type) {
    int n = snprintf(reply.head, sizeof reply.head, head_200, length, type);
    if (n < 0 || static_cast<size_t>(n) >= sizeof reply.head) {
        not_found(reply);  // only a caller's over-long type could get here
        return false;
    }
    add_part(reply, reply.head, static_cast<size_t>(n), true);
    return true;
}

void reply_200(Reply &reply, const char *type, const std::string_view *body_parts, size_t count) {
    long long length = 0;
    for (size_t i = 0; i < count; i++) length += static_cast<long long>(body_parts[i].size());
    if (!reply_head_200(reply, length, type)) return;
    for (size_t i = 0; i < count; i++) add_part(reply, body_parts[i].data(), body_parts[i].size(), i == 0);
}

void reply_200(Reply &reply, const char *type, std::string_view body) { reply_200(reply, type, &body, 1); }

void reply_file_200(Reply &reply, const char *type, UniqueFd file, long long size) {
    if (!reply_head_200(reply, size, type)) return;
    reply.file = std::move(file);
    reply.file_left = size;
}

void not_found(Reply &reply) {
    add_part(reply, response_404, sizeof response_404 - 1, true);
    if (verbose >= 1) printf("\tHTTP/1.1 404 Not Found\n");
}

void copy_file(Reply &reply, const char *filename, long long length) {
    long long ignored_size = 0;
    if (UniqueFd fd = open_regular_file(filename, &ignored_size)) {
        reply.file = std::move(fd);
        reply.file_left = length;
        return;
    }
    if (verbose >= 1) printf("FILE: %s Not Found\n", filename);
    not_found(reply);
}

namespace {

// One step of the file through sendfile, with nothing to dump: the kernel
// moves the bytes itself. A file that grew is cut at its length; one that
// shrank ends early.
SendState send_file_step(int f, Reply &reply) {
    for (;;) {
        size_t want =
            reply.file_left > static_cast<long long>(file_step) ? file_step : static_cast<size_t>(reply.file_left);
        ssize_t sent = sendfile(f, reply.file.get(), nullptr, want);
        if (sent == 0) return SendState::done;
        if (sent > 0) {
            reply.file_left -= sent;
            reply.bytes_sent += sent;
            // Still writable, the socket is reported again at once, after
            // the loop has gone round the others.
            return reply.file_left > 0 ? SendState::waiting : SendState::done;
        }
        Step step = after_send(sent);
        if (step == Step::waiting) return SendState::waiting;
        if (step == Step::failed) {
            // A read error of the file ends the answer as a short file
            // does; only the peer's errors count as the peer gone.
            return errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? SendState::failed : SendState::done;
        }
    }
}

// With a traffic log, the file goes in chunks read into the reply, each
// dumped before its first byte is sent.
SendState send_file_chunks(int f, Reply &reply) {
    while (reply.file_left > 0) {
        if (reply.chunk_sent == reply.chunk_length) {
            size_t want = reply.file_left > static_cast<long long>(copy_chunk) ? copy_chunk
                                                                               : static_cast<size_t>(reply.file_left);
            ssize_t got = read(reply.file.get(), reply.own, want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return SendState::done;
            reply.chunk_length = static_cast<size_t>(got);
            reply.chunk_sent = 0;
            record(0, reply.own, reply.chunk_length);
        }
        ssize_t sent = send(f, reply.own + reply.chunk_sent, reply.chunk_length - reply.chunk_sent, send_flags);
        if (sent > 0) {
            reply.chunk_sent += static_cast<size_t>(sent);
            reply.bytes_sent += sent;
            if (reply.chunk_sent == reply.chunk_length) reply.file_left -= static_cast<long long>(reply.chunk_length);
            continue;
        }
        Step step = after_send(sent);
        if (step == Step::waiting || sent == 0) return SendState::waiting;
        if (step == Step::failed) return SendState::failed;
    }
    return SendState::done;
}

int send_queue(int f) {
    int queued = -1;
    if (ioctl(f, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

}  // namespace

SendState send_reply_step(int f, Reply &reply) {
    while (reply.next_part < reply.part_count) {
        Step step = send_parts(f, reply);
        if (step == Step::waiting) return SendState::waiting;
        if (step == Step::failed) return SendState::failed;
    }
    if (!reply.file || reply.file_left <= 0) return SendState::done;
    return logfile ? send_file_chunks(f, reply) : send_file_step(f, reply);
}

void stall_watch_start(StallWatch &watch, int f, const Reply &reply, long long now) {
    watch.deadline = now + send_stall_ms;
    watch.next_look = now + stall_look_ms;
    watch.last_sent = reply.bytes_sent;
    watch.queued = send_queue(f);
}

bool stall_watch_look(StallWatch &watch, int f, const Reply &reply, long long now) {
    int queued = send_queue(f);
    bool took = reply.bytes_sent != watch.last_sent || (watch.queued >= 0 && queued >= 0 && queued < watch.queued);
    watch.last_sent = reply.bytes_sent;
    watch.queued = queued;
    if (took) watch.deadline = now + send_stall_ms;
    watch.next_look = now + stall_look_ms;
    return now < watch.deadline;
}

void give_up_peer(int f) {
    linger reset{1, 0};
    setsockopt(f, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shutdown(f, SHUT_RDWR);
}
