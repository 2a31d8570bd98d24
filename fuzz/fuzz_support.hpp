// Shared by the fuzz harnesses: checks that abort with a message, fixture
// folders, a socket-pair exchange, the traffic-log decoder and the expected
// booklist line of an entry. No GoogleTest: libFuzzer drives these.
#pragma once

#include "bookshelf/bookshelf.hpp"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A broken invariant is a finding: print what broke and abort, so libFuzzer
// keeps the input. `what` is built only when the check fails.
#define FUZZ_CHECK(cond, what) ((cond) ? void(0) : fuzz_fail(__FILE__, __LINE__, #cond, what))
[[noreturn]] void fuzz_fail(const char *file, int line, const char *cond, const std::string &what);

// Printable form of a few bytes for failure messages.
std::string shown(std::string_view bytes, size_t limit = 200);

// A fresh folder under $TMPDIR (or /tmp), as its real path; removed with
// everything in it by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &path);

void write_bytes(const std::string &path, std::string_view bytes);
std::string read_bytes(const std::string &path);  // empty when it cannot be read
std::string read_stream(FILE *f);                 // the whole stream, from its start

// Sends the console to /dev/null: the harnesses run with every console line
// on, and printing them must not dominate the time.
void silence_stdout();

// Plays the loop over a socket pair without a thread: `sent` is written and
// the write side shut down, serve(rs) runs, rs is closed, and what arrived is
// returned. Both `sent` and the response must fit the socket buffers
// (about 200 KiB each way), which the callers' inputs and fixtures do.
std::string exchange(std::string_view sent, const std::function<void(int)> &serve);

// The lowest free descriptor number; unchanged after an exchange unless one
// leaked.
int lowest_free_fd();

// One dump of the traffic log.
struct Dump {
    int dir;             // 1 received, 0 sent
    std::string bytes;
};
// Parses a whole traffic log back into its dumps, checking every line of the
// format on the way (direction line, markers, 16 cells a line, text column,
// the empty line after a short last line). Aborts on the first deviation.
std::vector<Dump> decode_log(std::string_view log);

// The booklist line the reader must get for an entry, built without printf.
std::string booklist_line(const Imp &imp);

// The number after the first occurrence of key in a booklist query, as "%d"
// reads it (blanks, a sign, digits), values beyond int clamped; `value` when
// the key is missing or no number follows its first occurrence.
int query_parameter(std::string_view query, std::string_view key, int value);

// The booklist page for a first position and a largest count, given each
// table entry's line: the list ends at a line over 1,023 bytes or one that
// would take the page past 65,535.
std::string booklist_page(const std::vector<std::string> &lines, int start, int count);

// A 200 head as sent, split into its parts; ok is false for anything else.
struct Head200 {
    bool ok = false;
    long long length = 0;
    std::string type;
    size_t size = 0;  // bytes of the head
};
Head200 parse_head_200(std::string_view response);

// Checks a booklist page's shape: "1\r\n", lines of eight TAB-separated fields
// each ended by CR LF, "\r\n\r\n", at most 65,535 bytes. Returns the lines.
std::vector<std::string_view> check_booklist_page(std::string_view page);
