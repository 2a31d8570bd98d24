#include "fuzz_support.hpp"

#include "pagora_config.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/pagora-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(name.data()) != nullptr, "harness: mkdtemp " + name + ": " + strerror(errno));
    char real[PATH_MAX];
    FUZZ_CHECK(realpath(name.c_str(), real) != nullptr, "harness: realpath " + name);
    return real;
}

void remove_tree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_bytes(const std::string &path, std::string_view bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, "harness: cannot create " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0, "harness: cannot write " + path);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string read_bytes(const std::string &path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

std::string read_stream(FILE *f) {
    fflush(f);
    rewind(f);
    std::string bytes;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    return bytes;
}

void silence_stdout() {
    fflush(stdout);
    int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(none >= 0, "harness: cannot open /dev/null");
    dup2(none, STDOUT_FILENO);
    close(none);
}

std::string exchange(std::string_view sent, const std::function<void(int)> &serve) {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "harness: socketpair");
    size_t done = 0;
    while (done < sent.size()) {
        ssize_t n = write(pair[1], sent.data() + done, sent.size() - done);
        if (n < 0 && errno == EINTR) continue;
        FUZZ_CHECK(n > 0, "harness: cannot send the input");
        done += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    serve(pair[0]);
    close(pair[0]);
    std::string received;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(pair[1], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
    }
    close(pair[1]);
    return received;
}

int lowest_free_fd() {
    int fd = eventfd(0, EFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "harness: eventfd");
    close(fd);
    return fd;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not the format either
}

char text_column_char(unsigned char byte) { return byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.'; }

}  // namespace

std::vector<Dump> decode_log(std::string_view log) {
    constexpr size_t per_line = 16;
    const std::string empty_dump_line(3 * per_line, ' ');
    std::vector<Dump> dumps;
    size_t at = 0;
    auto next_line = [&]() {
        size_t nl = log.find('\n', at);
        FUZZ_CHECK(nl != std::string_view::npos, "log ends inside a line: " + shown(log.substr(at)));
        std::string_view line = log.substr(at, nl - at);
        at = nl + 1;
        return line;
    };
    while (at < log.size()) {
        std::string_view direction = next_line();
        FUZZ_CHECK(direction == "<<<<" || direction == ">>>>", "direction line: " + shown(direction));
        Dump dump{direction == "<<<<" ? 1 : 0, {}};
        const char marker = dump.dir == 1 ? '>' : '<';
        for (size_t lines = 0;; lines++) {
            FUZZ_CHECK(at < log.size(), "dump without its byte lines");
            std::string_view line = next_line();
            if (lines == 0 && line == empty_dump_line) {
                FUZZ_CHECK(at < log.size() && next_line().empty(), "no empty line after an empty dump");
                break;
            }
            FUZZ_CHECK(line.size() >= 2 && line[0] == marker && line[1] == ' ', "marker: " + shown(line));
            size_t pos = 2, count = 0;
            while (count < per_line && pos + 3 <= line.size() && line[pos + 2] == ' ' && hex_value(line[pos]) >= 0 &&
                   hex_value(line[pos + 1]) >= 0) {
                dump.bytes += static_cast<char>(hex_value(line[pos]) * 16 + hex_value(line[pos + 1]));
                pos += 3;
                count++;
            }
            FUZZ_CHECK(count > 0, "byte line without cells: " + shown(line));
            for (size_t i = count; i < per_line; i++) {
                FUZZ_CHECK(line.substr(pos, 3) == "   ", "padding of a short line: " + shown(line));
                pos += 3;
            }
            FUZZ_CHECK(line.size() - pos == count, "text column length: " + shown(line));
            for (size_t i = 0; i < count; i++) {
                auto byte = static_cast<unsigned char>(dump.bytes[dump.bytes.size() - count + i]);
                FUZZ_CHECK(line[pos + i] == text_column_char(byte), "text column: " + shown(line));
            }
            if (count < per_line) {
                FUZZ_CHECK(at < log.size() && next_line().empty(), "no empty line after a short last line");
                break;
            }
            // A full last line ends the dump with nothing after it.
            std::string_view rest = log.substr(at);
            if (rest.empty() || rest.substr(0, 5) == "<<<<\n" || rest.substr(0, 5) == ">>>>\n") break;
        }
        dumps.push_back(std::move(dump));
    }
    return dumps;
}

std::string booklist_line(const Imp &imp) {
    // TAB, CR and LF inside a header string go out as spaces.
    auto spaced = [](const char *field) {
        std::string text = field;
        for (char &c : text) {
            if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        }
        return text;
    };
    const std::string id = spaced(imp.id);
    std::string shown[3] = {spaced(imp.title), spaced(imp.first), spaced(imp.category)};
    // A line over its 1,023 characters gives up the last bytes of category,
    // then of first, then of title, one at a time.
    const std::string url = std::string("http://") + bookshelf_host + "/bookshelf/getbook?" + id;
    auto line_of = [&] {
        return "None:" + id + "\t" + shown[0] + "\t" + shown[1] + "\t" + shown[2] + "\t" + std::to_string(imp.size) +
               "\t" + url + "\t1\t17\r\n";
    };
    std::string line = line_of();
    size_t over = line.size() > booklist_line_size - 1 ? line.size() - (booklist_line_size - 1) : 0;
    for (int k = 2; k >= 0 && over > 0; k--) {
        while (over > 0 && !shown[k].empty()) {
            shown[k].pop_back();
            over--;
        }
    }
    return line_of();
}

int query_parameter(std::string_view query, std::string_view key, int value) {
    size_t at = query.find(key);
    if (at == std::string_view::npos) return value;
    size_t pos = at + key.size();
    while (pos < query.size() && strchr(" \t\n\v\f\r", query[pos]) != nullptr) pos++;
    bool negative = false;
    if (pos < query.size() && (query[pos] == '+' || query[pos] == '-')) negative = query[pos++] == '-';
    if (pos >= query.size() || query[pos] < '0' || query[pos] > '9') return value;
    long long number = 0;
    for (; pos < query.size() && query[pos] >= '0' && query[pos] <= '9'; pos++) {
        if (number <= INT_MAX) number = number * 10 + (query[pos] - '0');
    }
    if (negative) number = -number;
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

std::string booklist_page(const std::vector<std::string> &lines, int start, int count) {
    constexpr size_t line_limit = booklist_line_size - 1;  // characters of a line that fits its area
    constexpr size_t page_limit = booklist_page_size - 1;  // bytes of a page that fits, without its NUL
    std::string page = "1\r\n";
    for (size_t i = start < 0 ? 0 : static_cast<size_t>(start); i < lines.size() && count > 0; i++, count--) {
        FUZZ_CHECK(lines[i].size() <= line_limit, "model: a line over its area");
        if (page.size() + lines[i].size() + 4 > page_limit) break;
        page += lines[i];
    }
    return page + "\r\n\r\n";
}

Head200 parse_head_200(std::string_view response) {
    Head200 head;
    constexpr std::string_view start = "HTTP/1.1 200 OK\r\nServer: Pagora/0.2\r\nContent-Length: ";
    constexpr std::string_view type_key = "\r\nContent-Type: ";
    if (response.substr(0, start.size()) != start) return head;
    size_t pos = start.size();
    size_t digits = 0;
    while (pos + digits < response.size() && response[pos + digits] >= '0' && response[pos + digits] <= '9') digits++;
    if (digits == 0 || digits > 18 || (digits > 1 && response[pos] == '0')) return head;
    for (size_t i = 0; i < digits; i++) head.length = head.length * 10 + (response[pos + i] - '0');
    pos += digits;
    if (response.substr(pos, type_key.size()) != type_key) return head;
    pos += type_key.size();
    size_t end = response.find("\r\n\r\n", pos);
    if (end == std::string_view::npos || end == pos) return head;
    head.type = std::string(response.substr(pos, end - pos));
    for (char c : head.type) {
        if (c < 0x21 || c > 0x7e) return head;
    }
    head.size = end + 4;
    head.ok = true;
    return head;
}

std::vector<std::string_view> check_booklist_page(std::string_view page) {
    FUZZ_CHECK(page.size() <= 65535, "booklist page of " + std::to_string(page.size()) + " bytes");
    FUZZ_CHECK(page.size() >= 7 && page.substr(0, 3) == "1\r\n", "page start: " + shown(page));
    FUZZ_CHECK(page.substr(page.size() - 4) == "\r\n\r\n", "page end: " + shown(page.substr(page.size() - 20)));
    std::vector<std::string_view> lines;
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
        FUZZ_CHECK(breaks == 0, "CR or LF inside a line: " + shown(line));
        FUZZ_CHECK(tabs == 7, "line with " + std::to_string(tabs + 1) + " fields: " + shown(line));
        FUZZ_CHECK(end + 2 <= booklist_line_size - 1, "line of " + std::to_string(end + 2) + " bytes: " + shown(line));
        lines.push_back(entries.substr(0, end + 2));
        entries.remove_prefix(end + 2);
    }
    return lines;
}
