#include "output/output.hpp"

#include "settings.hpp"

#include <cstdio>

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

void flush_output() {
    fflush(stdout);
    if (logfile) fflush(logfile);
}
