// Booklist: arbitrary query strings through handle_booklist_request over a
// shelf whose header strings run up to their 255-character limit, with TAB, CR
// and LF in every field (every line must still have exactly eight fields). The
// response must be the 200 head with the exact Content-Length and a
// well-formed page of at most 65,535 bytes, and the page must be exactly the
// entries that the query asks for, each line cut to fit its 1,023 characters
// with id and URL whole, up to the first that does not fit the page.
#include "fuzz_support.hpp"

#include "bookshelf/bookshelf.hpp"
#include "pagora/pagora.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int long_lines = 160;  // entries 0 to 159: lines of 200 bytes to far over their area
std::vector<std::string> lines;  // booklist line of each entry, made once

uint32_t seed = 12345;
uint32_t next_random() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// A header string of n bytes from 0x01 to 0xFF, TAB, CR and LF among them
// more often than chance would have them.
std::string header_text(size_t n, size_t number) {
    std::string text = std::to_string(number) + ":";
    while (text.size() < n) {
        uint32_t r = next_random();
        text += r % 16 == 0 ? "\t\r\n"[r / 16 % 3] : static_cast<char>(1 + r % 255);
    }
    text.resize(n);
    return text;
}

void add_entry(size_t id, size_t title, size_t first, size_t category, long long size) {
    Imp &imp = imps[impcount];
    imp = Imp{};
    const auto n = static_cast<size_t>(impcount);
    put_text(imp.id, header_text(id, n));
    put_text(imp.title, header_text(title, n));
    put_text(imp.first, header_text(first, n));
    put_text(imp.category, header_text(category, n));
    put_text(imp.subcategory, header_text(255, n));
    put_text(imp.last, header_text(255, n));
    put_text(imp.middle, header_text(next_random() % 256, n));
    put_text(imp.filename, "shelf/book.imp");
    imp.size = size;
    impcount++;
}

// An entry whose line has exactly `length` bytes.
void add_entry_with_line(size_t length) {
    const size_t fixed = booklist_line(Imp{}).size();  // empty strings, size 0
    size_t rest = length - fixed;
    size_t id = rest / 5 < 255 ? rest / 5 : 255;
    rest -= 2 * id;
    size_t title = rest < 255 ? rest : 255;
    rest -= title;
    size_t first = rest < 255 ? rest : 255;
    rest -= first;
    add_entry(id, title, first, rest, 0);
    FUZZ_CHECK(booklist_line(imps[impcount - 1]).size() == std::min(length, expected_booklist_line_max),
               "harness: line length");
}

void make_shelf() {
    impcount = 0;
    const long long sizes[] = {0, 1, 12345, 2147483647LL, 3221225472LL, 9223372036854775807LL};
    for (int i = 0; i < long_lines; i++) {
        size_t id = next_random() % 121, title = next_random() % 256, first = next_random() % 256;
        size_t category = i % 7 == 0 ? 255 : next_random() % 256;
        long long size = i % 3 == 0 ? sizes[static_cast<size_t>(i / 3) % 6] : static_cast<long long>(next_random());
        add_entry(id, title, first, category, size);
    }
    add_entry(255, 255, 255, 255, 7);                     // a line well over its area, cut to fit
    add_entry_with_line(expected_booklist_line_max);      // the longest line that fits whole
    add_entry_with_line(expected_booklist_line_max + 1);  // one byte over: category loses one
    for (int i = 0; i < 70; i++) add_entry(next_random() % 12, next_random() % 40, next_random() % 12, 5, i);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    make_shelf();
    lines = booklist_lines_of_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The handler gets a C string, as the loop hands it the cut target.
    std::string query(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    verbose = 2;
    std::string response = serve_over_socketpair({}, [&](int rs) {
        answer(rs, handle_booklist_request, "http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?", query.c_str());
    });

    Head200 head = parse_head_200(response);
    FUZZ_CHECK(head.ok, "not a 200 head: " + shown(response));
    FUZZ_CHECK(head.type == expected_type_booklist, "type " + head.type);
    std::string_view page = std::string_view(response).substr(head.size);
    FUZZ_CHECK(head.length == static_cast<long long>(page.size()),
               "Content-Length " + std::to_string(head.length) + " before " + std::to_string(page.size()) + " bytes");
    check_booklist_page(page);

    const BooklistQuery asked = booklist_query(query);
    std::string expected = booklist_page(lines, asked.start, asked.count);
    FUZZ_CHECK(page == expected, "INDEX " + std::to_string(asked.start) + " REQUEST " + std::to_string(asked.count) +
                                     ": page of " + std::to_string(page.size()) + " bytes, expected " +
                                     std::to_string(expected.size()));
    return 0;
}
