#include "bookshelf/bookshelf.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr char page_start[] = "1\r\n";
constexpr char page_end[] = "\r\n\r\n";

// An entry line has eight TAB-separated fields, as if formatted by
//   "None:%s\t%s\t%s\t%s\t%lld\thttp://HOST/bookshelf/getbook?%s\t1\t17\r\n"
// with id, title, first, category, size and id; field 6 is the URL the reader
// downloads the book from. The reader gets the header strings as they are,
// except that a TAB, CR or LF in one is sent as a space: one would shift the
// fields or start a line of its own.
constexpr std::string_view line_start = "None:";
constexpr char download_path[] = "/bookshelf/getbook?";
constexpr std::string_view line_end = "\t1\t17\r\n";
constexpr size_t field_separators = 5;  // the TABs after id, title, first, category and size
constexpr size_t size_digits_max = 19;  // the longest size, 2^63 - 1

// Everything of a line but title, first and category, at its longest: both
// ids, the size and the URL with the longest host name. It leaves room in the
// line area for the display fields, which are cut to fit (see fit_fields).
constexpr size_t line_fixed_max = line_start.size() + 2 * (imp_text - 1) + field_separators + size_digits_max +
                                  sizeof "http://" - 1 + host_name_max + sizeof download_path - 1 + line_end.size();
static_assert(line_fixed_max == 831, "the fixed part of an entry line is 831 bytes at its longest");
static_assert(line_fixed_max < booklist_line_size - 1, "id, size and URL always fit the line area whole");

// A header string, with each TAB, CR or LF as a space.
void add_text(BoundedText &line, std::string_view text) {
    char *from = line.at;
    line.add(text);
    if (line.cut) return;
    for (char *c = from; c < line.at; c++) {
        if (*c == '\t' || *c == '\r' || *c == '\n') *c = ' ';
    }
}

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

// Cuts the display fields of a line whose other parts take fixed bytes, so
// that the line fits its area: category first, then first, then title, each to
// as many leading bytes as fit.
void fit_fields(size_t fixed, std::string_view *title, std::string_view *first, std::string_view *category) {
    constexpr size_t line_max = booklist_line_size - 1;
    size_t total = fixed + title->size() + first->size() + category->size();
    for (std::string_view *field : {category, first, title}) {
        if (total <= line_max) return;
        size_t cut = std::min(total - line_max, field->size());
        field->remove_suffix(cut);
        total -= cut;
    }
}

// Decimal digits of a size; a sign counts as one more.
size_t digits_of(long long number) {
    size_t digits = number < 0 ? 2 : 1;
    for (unsigned long long rest = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                              : static_cast<unsigned long long>(number);
         rest >= 10; rest /= 10) {
        digits++;
    }
    return digits;
}

// Writes the line of imp for the download URL's start ("http://HOST" and the
// path) at `to`, which has room for booklist_line_size - 1 bytes; the line
// always fits, its display fields cut as needed. Its length.
size_t write_line(char *to, const Imp &imp, std::string_view download_url) {
    std::string_view id = text_of(imp.id), title = text_of(imp.title), first = text_of(imp.first),
                     category = text_of(imp.category);
    fit_fields(line_start.size() + 2 * id.size() + field_separators + digits_of(imp.size) + download_url.size() +
                   line_end.size(),
               &title, &first, &category);
    BoundedText line{to, booklist_line_size - 1};
    line.add(line_start);
    for (std::string_view field : {id, title, first, category}) {
        add_text(line, field);
        line.add("\t");
    }
    line.add(imp.size);
    line.add("\t");
    line.add(download_url);
    add_text(line, id);
    line.add(line_end);
    return static_cast<size_t>(line.at - to);  // fits: fit_fields left room for all of it
}

}  // namespace

int build_booklist_page(char (&page)[booklist_page_size], int start, int maxlength, std::string_view host) {
    size_t used = 0;
    auto add = [&](std::string_view piece) {
        memcpy(page + used, piece.data(), piece.size());
        used += piece.size();
    };
    add({page_start, sizeof page_start - 1});
    // The download URL's start, the same in every line.
    char url_text[sizeof "http://" - 1 + host_name_max + sizeof download_path];
    int url_length = format_text(url_text, sizeof url_text, "http://%.*s%s", static_cast<int>(host.size()), host.data(),
                                 download_path);
    const std::string_view url(url_text, url_length < 0 ? 0 : static_cast<size_t>(url_length));
    // Room is kept for the closing text and the NUL; an entry that would not
    // fit ends the list before it.
    constexpr size_t room = booklist_page_size - sizeof page_end;
    for (int i = start < 0 ? 0 : start, left = maxlength; i < impcount && left > 0; i++, left--) {
        char line[booklist_line_size];
        size_t n = write_line(line, imps[i], url);
        if (used + n > room) break;
        add({line, n});
    }
    add({page_end, sizeof page_end - 1});
    page[used] = '\0';  // fits: the lines leave room for the closing text and the NUL
    return static_cast<int>(used);
}

void handle_booklist_request(Reply &reply, const Request &request) {
    int start = 1;  // position 0 is listed only when asked for
    int length = 99;
    std::string_view query(request.rest);
    read_parameter(query, "INDEX=", &start);
    read_parameter(query, "REQUEST=", &length);
    if (verbose >= 2) printf("Read from %d,  %d entries\n", start, length);

    static_assert(booklist_page_size <= reply_own_size, "a page is put together in the reply's own bytes");
    auto &page = *reinterpret_cast<char(*)[booklist_page_size]>(reply.own);
    int l = build_booklist_page(page, start, length, request.host);

    if (verbose >= 2) printf("Booklist_request = %s\n", request.rest);
    if (verbose >= 1) printf("\tSent BOOKLIST %d bytes.\n", l);

    reply_200(reply, "text/x-booklist", std::string_view(page, static_cast<size_t>(l)));
}
