#include "bookshelf/bookshelf.hpp"

#include "pagora/pagora.hpp"
#include "pagora_config.hpp"
#include "server/server.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char page_start[] = "1\r\n";
constexpr char page_end[] = "\r\n\r\n";

// Eight TAB-separated fields; field 6 is the URL the reader downloads the book
// from. Nothing is escaped: the reader gets the header strings as they are.
constexpr char entry_line[] =
    "None:%s\t%s\t%s\t%s\t%lld\t"
    "http://" PAGORA_BOOKSHELF_HOST "/bookshelf/getbook?%s"
    "\t1\t17\r\n";

// Reads the decimal number after the first occurrence of key in query, as
// "%d" would: optional sign, then digits; values beyond int are clamped. Keeps
// *value when the key is missing or no number follows its first occurrence.
void read_parameter(std::string_view query, std::string_view key, int *value) {
    size_t at = query.find(key);
    if (at == std::string_view::npos) return;
    const char *digits = query.data() + at + key.size();  // query is NUL-ended
    char *end = nullptr;
    long number = strtol(digits, &end, 10);  // saturates at LONG_MIN and LONG_MAX
    if (end == digits) return;
    if (number > INT_MAX) number = INT_MAX;
    if (number < INT_MIN) number = INT_MIN;
    *value = static_cast<int>(number);
}

}  // namespace

int build_booklist_page(char (&page)[booklist_page_size], int start, int maxlength) {
    size_t used = sizeof page_start - 1;
    memcpy(page, page_start, used);

    // Room kept after the entries for the closing text and the NUL.
    constexpr size_t tail = sizeof page_end;
    char line[booklist_line_size];
    for (int i = start < 0 ? 0 : start, left = maxlength; i < impcount && left > 0; i++, left--) {
        const Imp &imp = imps[i];
        int n = format_text(line, sizeof line, entry_line, imp.id, imp.title, imp.first, imp.category, imp.size, imp.id);
        // A line that does not fit its area, or the page, ends the list here:
        // the page stays well formed and its length exact.
        if (n < 0) break;
        if (used + static_cast<size_t>(n) + tail > sizeof page) break;
        memcpy(page + used, line, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
    memcpy(page + used, page_end, sizeof page_end);  // with its NUL
    used += sizeof page_end - 1;
    return static_cast<int>(used);
}

void handle_booklist_request(int rs, const char *, const char *request) {
    int start = 1;     // position 0 is listed only when asked for
    int length = 99;
    std::string_view query(request);
    read_parameter(query, "INDEX=", &start);
    read_parameter(query, "REQUEST=", &length);
    if (verbose >= 2) printf("Read from %d,  %d entries\n", start, length);

    char page[booklist_page_size];
    int l = build_booklist_page(page, start, length);

    if (verbose >= 2) printf("Booklist_request = %s\n", request);
    if (verbose >= 1) printf("\tSent BOOKLIST %d bytes.\n", l);

    send_head_200(rs, l, "text/x-booklist");
    write_quick(rs, page, static_cast<size_t>(l));
}
