#include "server/server.hpp"

#include "pagora/pagora.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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
    while (l > 0) {
        ssize_t written = write(f, buf, l);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the peer has gone; the caller's response just ends here
        }
        buf += written;
        l -= static_cast<size_t>(written);
    }
}

void send_head_200(int out, long long length, const char *type) {
    char head[256];
    int n = snprintf(head, sizeof head, head_200, length, type);
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) {
        not_found(out);  // only a caller's over-long type could get here
        return;
    }
    write_quick(out, head, static_cast<size_t>(n));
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
