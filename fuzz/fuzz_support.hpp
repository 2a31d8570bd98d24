// Shared by the fuzz harnesses beyond the common fixtures: checks that abort
// with a message, a quiet console, descriptor counts, and the shape of heads
// and booklist pages.
#pragma once

#include "bookshelf/bookshelf.hpp"
#include "fixtures.hpp"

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

// Sends the console to /dev/null: the harnesses run with every console line
// on, and printing them must not dominate the time.
void silence_stdout();

// The lowest free descriptor number; unchanged after an exchange unless one
// leaked.
int lowest_free_fd();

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
