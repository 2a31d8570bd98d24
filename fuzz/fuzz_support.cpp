/*
 * Lets fuzz harnesses fail loudly and judge the responses they get. parse_head_200 reports a bad
 * head through ok and leaves the verdict to its caller, while check_booklist_page aborts by itself
 * at the first broken rule. Messages go to stderr through fuzz_fail, since stdout may already be
 * silenced.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

void fuzz_fail(const char *file, int line, const char *cond, const std::string &what) {
    fprintf(stderr, "\n==pagora-fuzz== invariant broken at %s:%d: %s\n==pagora-fuzz== %s\n", file, line, cond,
            what.c_str());
    fflush(stderr);
    abort();
}

std::string shown(std::string_view bytes, size_t limit) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < limit; i++) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped too, so a printed \x0d can only mean the byte 13, not four
        // literal characters.
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    if (bytes.size() > limit) text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

void silence_stdout() {
    // Text still buffered belongs to the old stdout; flushed after dup2 it would be lost.
    fflush(stdout);
    int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(none >= 0, "harness: cannot open /dev/null");
    dup2(none, STDOUT_FILENO);
    close(none);
}

int lowest_free_fd() {
    int fd = eventfd(0, EFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "harness: eventfd");
    close(fd);
    return fd;
}

Head200 parse_head_200(std::string_view response) {
    Head200 head;
    const std::string &start = expected_head_200_start;
    constexpr std::string_view type_key = "\r\nContent-Type: ";
    if (response.substr(0, start.size()) != start) return head;
    size_t pos = start.size();
    size_t digits = 0;
    while (pos + digits < response.size() && response[pos + digits] >= '0' && response[pos + digits] <= '9') digits++;
    // Eighteen digits fit a long long, so the sum below cannot overflow. A lone 0 is accepted, a
    // leading zero is not.
    if (digits == 0 || digits > 18 || (digits > 1 && response[pos] == '0')) return head;
    for (size_t i = 0; i < digits; i++) head.length = head.length * 10 + (response[pos + i] - '0');
    pos += digits;
    if (response.substr(pos, type_key.size()) != type_key) return head;
    pos += type_key.size();
    size_t end = response.find("\r\n\r\n", pos);
    if (end == std::string_view::npos || end == pos) return head;
    head.type = std::string(response.substr(pos, end - pos));
    for (char c : head.type) {
        // The type runs up to the blank line, so a further header line would bring its CR LF in
        // here and be refused.
        if (c < 0x21 || c > 0x7e) return head;
    }
    head.size = end + 4;
    head.ok = true;
    return head;
}

std::vector<std::string_view> check_booklist_page(std::string_view page) {
    FUZZ_CHECK(page.size() <= expected_booklist_page_max, "booklist page of " + std::to_string(page.size()) + " bytes");
    FUZZ_CHECK(page.size() >= 7 && page.substr(0, 3) == "1\r\n", "page start: " + shown(page));
    FUZZ_CHECK(page.substr(page.size() - 4) == "\r\n\r\n", "page end: " + shown(page.substr(page.size() - 20)));
    std::vector<std::string_view> lines;
    // Seven bytes are the page without entries: 3 to open, 4 to close. The last line keeps its own
    // CR LF.
    std::string_view entries = page.substr(3, page.size() - 7);
    while (!entries.empty()) {
        size_t end = entries.find("\r\n");
        FUZZ_CHECK(end != std::string_view::npos, "entry without CR LF: " + shown(entries));
        std::string_view line = entries.substr(0, end);
        size_t tabs = 0, breaks = 0;
        for (char c : line) {
            tabs += c == '\t';
            breaks += c == '\r' || c == '\n';
        }
        // The line stops at the first CR LF, so this catches lone ones: "a\r\r\n" leaves "a\r",
        // one break.
        FUZZ_CHECK(breaks == 0, "CR or LF inside a line: " + shown(line));
        FUZZ_CHECK(tabs == 7, "line with " + std::to_string(tabs + 1) + " fields: " + shown(line));
        FUZZ_CHECK(end + 2 <= expected_booklist_line_max,
                   "line of " + std::to_string(end + 2) + " bytes: " + shown(line));
        // These are views into the caller's page and must not outlive it.
        lines.push_back(entries.substr(0, end + 2));
        entries.remove_prefix(end + 2);
    }
    return lines;
}
