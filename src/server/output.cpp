#include "server/server.hpp"

#include "pagora/pagora.hpp"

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
    "Server: Pagora/0.2\r\n"
    "Content-Length: %lld\r\n"
    "Content-Type: %s\r\n"
    "\r\n";

constexpr size_t copy_chunk = 4096;  // body bytes per write, and so per sent dump

// Opens a file for reading without blocking on FIFOs or devices; -1 unless it
// is a regular file.
int open_regular_file(const char *filename) {
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr size_t head_size = 256;  // a 200 head with the longest content type fits easily

// Formats the 200 head into head; its length, or -1 when it does not fit.
int format_head_200(char (&head)[head_size], long long length, const char *type) {
    int n = snprintf(head, sizeof head, head_200, length, type);
    return n < 0 || static_cast<size_t>(n) >= sizeof head ? -1 : n;
}

// Writes all l bytes to f, retrying EINTR and completing short writes; stops
// quietly on any other error, as the peer has gone. flags go to send; a
// descriptor that is no socket (a test's pipe) is written to plainly.
void send_all(int f, const char *buf, size_t l, int flags) {
    while (l > 0) {
        ssize_t written = flags ? send(f, buf, l, flags | MSG_NOSIGNAL) : write(f, buf, l);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK && flags) {
                flags = 0;
                continue;
            }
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

void record(int dir, const char *buf, size_t length) {
    if (logfile == nullptr) return;
    static constexpr char hex[] = "0123456789abcdef";
    constexpr size_t per_line = 16;
    // marker, 16 cells of "xx ", 16 text characters, and "\n\n"
    char line[2 + per_line * 3 + per_line + 2];

    fputs(dir == 1 ? "<<<<\n" : ">>>>\n", logfile);
    size_t done = 0;
    do {
        size_t count = length - done < per_line ? length - done : per_line;
        size_t n = 0;
        if (count > 0) {
            line[n++] = dir == 1 ? '>' : '<';
            line[n++] = ' ';
        }
        for (size_t i = 0; i < per_line; i++) {
            if (i < count) {
                auto byte = static_cast<unsigned char>(buf[done + i]);
                line[n++] = hex[byte >> 4];
                line[n++] = hex[byte & 0x0f];
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
            }
            line[n++] = ' ';
        }
        for (size_t i = 0; i < count; i++) {
            auto byte = static_cast<unsigned char>(buf[done + i]);
            line[n++] = byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
        }
        line[n++] = '\n';
        if (count < per_line) line[n++] = '\n';  // a short last line is followed by an empty one
        fwrite(line, 1, n, logfile);
        done += count;
    } while (done < length);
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
    int fd = open_regular_file(filename);
    if (fd < 0) {
        if (verbose >= 1) printf("FILE: %s Not Found\n", filename);
        not_found(out);
        return;
    }
    if (logfile == nullptr) {
        // Nothing to dump, so the kernel can move the bytes itself. A file that
        // grew is cut at length; one that shrank sends what it has.
        while (length > 0) {
            size_t want = length > (1 << 30) ? size_t{1} << 30 : static_cast<size_t>(length);
            ssize_t sent = sendfile(out, fd, nullptr, want);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;
            length -= sent;
        }
    } else {
        char chunk[copy_chunk];
        while (length > 0) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            size_t count = static_cast<long long>(got) > length ? static_cast<size_t>(length) : static_cast<size_t>(got);
            write_quick(out, chunk, count);
            length -= static_cast<long long>(count);
        }
    }
    close(fd);
}

void flush_output() {
    fflush(stdout);
    if (logfile) fflush(logfile);
}
