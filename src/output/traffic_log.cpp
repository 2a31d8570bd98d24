#include "output/output.hpp"

#include "settings.hpp"

#include <cstdio>
#include <stdio_ext.h>

namespace {

// True while the log takes bytes. At its first failed write or flush it says
// why, once, and drops what stdio still holds, so that nothing more reaches
// the file, not even at exit: the file stays an exact prefix of the traffic.
// The stream's error flag, which every failed stdio write sets, then keeps
// every later dump out.
bool log_took(int result) {
    if (result >= 0 && !ferror(logfile)) return true;
    perror("traffic log");
    __fpurge(logfile);
    return false;
}

}  // namespace

void record(int dir, const char *buf, size_t length) {
    if (logfile == nullptr || ferror(logfile)) return;
    static constexpr char hex[] = "0123456789abcdef";
    constexpr size_t per_line = 16;
    // marker, 16 cells of "xx ", 16 text characters, and "\n\n"
    char line[2 + per_line * 3 + per_line + 2];

    if (!log_took(fputs(dir == 1 ? "<<<<\n" : ">>>>\n", logfile))) return;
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
        if (!log_took(fwrite(line, 1, n, logfile) == n ? 0 : -1)) return;
        done += count;
    } while (done < length);
}

void flush_output() {
    fflush(stdout);
    if (logfile && !ferror(logfile)) log_took(fflush(logfile));
}
