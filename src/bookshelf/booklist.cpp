#include "bookshelf/bookshelf.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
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
// fields or start a line of its own. The line is put together piece by piece,
// not through printf, which needs the line's parts at once and is several
// times slower.
constexpr std::string_view line_start = "None:";
constexpr char download_path[] = "/bookshelf/getbook?";
constexpr std::string_view scheme = "http://";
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

// An entry's line up to its download URL: "None:", the id, the display
// fields and the size, each followed by a TAB.
void add_line_start(BoundedText &line, std::string_view id, std::string_view title, std::string_view first,
                    std::string_view category, long long size) {
    line.add(line_start);
    for (std::string_view field : {id, title, first, category}) {
        add_text(line, field);
        line.add("\t");
    }
    line.add(size);
    line.add("\t");
}

// After the download URL: the id again and the line's end.
void add_line_end(BoundedText &line, std::string_view id) {
    add_text(line, id);
    line.add(line_end);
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
    add_line_start(line, id, title, first, category, imp.size);
    line.add(download_url);
    add_line_end(line, id);
    return static_cast<size_t>(line.at - to);  // fits: fit_fields left room for all of it
}

// Every entry's line, laid out once the table is filled in two pieces around
// the "http://HOST" that each booklist request brings, so that a page is three
// copies a line: entry i's line starts with [line_at[i], host_at[i]), which is
// "None:", the id, the display fields whole, the size and their TABs, and goes
// on after the host with [host_at[i], line_at[i + 1]), which is the download
// path, the id and the line's end.
constexpr size_t laid_out_max = line_start.size() + 4 * (imp_text - 1) + field_separators + size_digits_max +
                                sizeof download_path - 1 + line_end.size();
char booklist_lines[imp_capacity * laid_out_max];
uint32_t line_at[imp_capacity + 1];
uint32_t host_at[imp_capacity];
int lines_laid_out = 0;  // entries whose lines are laid out; pages never list past them
static_assert(sizeof booklist_lines <= UINT32_MAX, "an offset into the lines fits 32 bits");

}  // namespace

void lay_out_booklist() {
    size_t used = 0;
    for (int i = 0; i < impcount; i++) {
        const Imp &imp = imps[i];
        line_at[i] = static_cast<uint32_t>(used);
        BoundedText line{booklist_lines + used, laid_out_max};
        add_line_start(line, text_of(imp.id), text_of(imp.title), text_of(imp.first), text_of(imp.category), imp.size);
        host_at[i] = static_cast<uint32_t>(line.at - booklist_lines);
        line.add(std::string_view(download_path, sizeof download_path - 1));
        add_line_end(line, text_of(imp.id));
        used = static_cast<size_t>(line.at - booklist_lines);  // fits: laid_out_max is its longest
    }
    line_at[impcount] = static_cast<uint32_t>(used);
    lines_laid_out = impcount;
}

int build_booklist_page(char (&page)[booklist_page_size], int start, int maxlength, std::string_view host) {
    size_t used = 0;
    auto add = [&](std::string_view piece) {
        memcpy(page + used, piece.data(), piece.size());
        used += piece.size();
    };
    add({page_start, sizeof page_start - 1});
    // The download URL's start, for the lines that must be cut to fit.
    char url_text[sizeof "http://" - 1 + host_name_max + sizeof download_path];
    std::string_view url;
    const int listed = std::min(impcount, lines_laid_out);
    // Room is kept for the closing text and the NUL; an entry that would not
    // fit ends the list before it.
    constexpr size_t room = booklist_page_size - sizeof page_end;
    for (int i = start < 0 ? 0 : start, left = maxlength; i < listed && left > 0; i++, left--) {
        const std::string_view before(booklist_lines + line_at[i], host_at[i] - line_at[i]);
        const std::string_view after(booklist_lines + host_at[i], line_at[i + 1] - host_at[i]);
        const size_t length = before.size() + scheme.size() + host.size() + after.size();
        if (length <= booklist_line_size - 1) {
            if (used + length > room) break;
            add(before);
            add(scheme);
            add(host);
            add(after);
            continue;
        }
        if (url.empty()) {
            int n = format_text(url_text, sizeof url_text, "http://%.*s%s", static_cast<int>(host.size()), host.data(),
                                download_path);
            url = std::string_view(url_text, n < 0 ? 0 : static_cast<size_t>(n));
        }
        char line[booklist_line_size];
        size_t n = write_line(line, imps[i], url);
        if (used + n > room) break;
        add({line, n});
    }
    add({page_end, sizeof page_end - 1});
    page[used] = '\0';  // fits: the lines leave room for the closing text and the NUL
    return static_cast<int>(used);
}

void handle_booklist_request(Reply &reply, const char *orl, const char *request) {
    int start = 1;  // position 0 is listed only when asked for
    int length = 99;
    std::string_view query(request);
    read_parameter(query, "INDEX=", &start);
    read_parameter(query, "REQUEST=", &length);
    if (verbose >= 2) printf("Read from %d,  %d entries\n", start, length);

    // The download URLs carry the host this booklist was asked for on.
    std::string_view target(orl), host;
    if (target.substr(0, scheme.size()) == scheme) {
        target.remove_prefix(scheme.size());
        host = target.substr(0, target.find('/'));
    }
    static_assert(booklist_page_size <= reply_own_size, "a page is put together in the reply's own bytes");
    auto &page = *reinterpret_cast<char(*)[booklist_page_size]>(reply.own);
    int l = build_booklist_page(page, start, length, host);

    if (verbose >= 2) printf("Booklist_request = %s\n", request);
    if (verbose >= 1) printf("\tSent BOOKLIST %d bytes.\n", l);

    reply_200(reply, "text/x-booklist", std::string_view(page, static_cast<size_t>(l)));
}
