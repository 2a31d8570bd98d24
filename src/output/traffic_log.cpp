#include "output/output.hpp"

#include "output/console.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    const std::string_view whole(buf, length);
    record_parts(dir, &whole, 1);
}

void record_parts(int dir, const std::string_view *parts, size_t count) {
    if (logfile == nullptr || ferror(logfile)) return;
    static constexpr char hex[] = "0123456789abcdef";
    constexpr size_t per_line = 16;
    // marker, 16 cells of "xx ", 16 text characters, and "\n\n"
    char line[2 + per_line * 3 + per_line + 2];
    unsigned char cells[per_line];

    if (!log_took(fputs(dir == 1 ? "<<<<\n" : ">>>>\n", logfile))) return;
    size_t part = 0, offset = 0;  // the next byte to dump
    bool first_line = true;
    for (;;) {
        // The line's bytes, across the ends of parts.
        size_t filled = 0;
        while (filled < per_line && part < count) {
            size_t take = std::min(per_line - filled, parts[part].size() - offset);
            if (take > 0) memcpy(cells + filled, parts[part].data() + offset, take);
            filled += take;
            offset += take;
            if (offset == parts[part].size()) {
                part++;
                offset = 0;
            }
        }
        // An empty dump still gets its one short, empty line.
        if (filled == 0 && !first_line) return;
        first_line = false;
        size_t n = 0;
        if (filled > 0) {
            line[n++] = dir == 1 ? '>' : '<';
            line[n++] = ' ';
        }
        for (size_t i = 0; i < per_line; i++) {
            if (i < filled) {
                line[n++] = hex[cells[i] >> 4];
                line[n++] = hex[cells[i] & 0x0f];
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
            }
            line[n++] = ' ';
        }
        for (size_t i = 0; i < filled; i++)
            line[n++] = cells[i] >= 0x20 && cells[i] <= 0x7e ? static_cast<char>(cells[i]) : '.';
        line[n++] = '\n';
        if (filled < per_line) line[n++] = '\n';  // a short last line is followed by an empty one
        if (!log_took(fwrite(line, 1, n, logfile) == n ? 0 : -1)) return;
        if (filled < per_line) return;
    }
}

void flush_output() {
    console_flush();
    if (logfile && !ferror(logfile)) log_took(fflush(logfile));
}
