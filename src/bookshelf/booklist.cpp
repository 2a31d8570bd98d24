#include "bookshelf/bookshelf.hpp"

#include "output/output.hpp"
#include "pagora_config.hpp"
#include "settings.hpp"

#include <algorithm>
#include <charconv>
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
// downloads the book from. Nothing is escaped: the reader gets the header
// strings as they are. The line is put together piece by piece, not through
// printf, which needs the line's parts at once and is several times slower.
constexpr std::string_view line_start = "None:";
constexpr char download_path[] = "/bookshelf/getbook?";
// "http://", the host name, the path and the NUL.
char download_url_text[7 + host_name_max + sizeof download_path] = "http://" PAGORA_BOOKSHELF_HOST "/bookshelf/getbook?";
std::string_view download_url = download_url_text;  // the built-in name until prepare_booklist
constexpr std::string_view line_end = "\t1\t17\r\n";

// Appends pieces of a line in place, up to a limit; a piece that would pass
// it marks the line as not fitting.
struct LineWriter {
    char *at;
    size_t left;
    bool fits = true;
    void add(std::string_view piece) {
        if (piece.size() > left) {
            fits = false;
            left = 0;
            return;
        }
        memcpy(at, piece.data(), piece.size());
        at += piece.size();
        left -= piece.size();
    }
    // A header string, NUL-ended within its field.
    void add(const char (&field)[imp_text]) { add(std::string_view(field, strnlen(field, sizeof field))); }
    // A number in decimal, written in place; to_chars fails when it lacks room.
    void add(long long number) {
        auto [end, error] = std::to_chars(at, at + left, number);
        if (error != std::errc{}) {
            fits = false;
            left = 0;
            return;
        }
        left -= static_cast<size_t>(end - at);
        at = end;
    }
};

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

void prepare_booklist() {
    // Fits: a host name is at most host_name_max characters.
    int n = snprintf(download_url_text, sizeof download_url_text, "http://%s%s", bookshelf_host, download_path);
    download_url = std::string_view(download_url_text, n < 0 ? 0 : static_cast<size_t>(n));
}

int build_booklist_page(char (&page)[booklist_page_size], int start, int maxlength) {
    size_t used = sizeof page_start - 1;
    memcpy(page, page_start, used);

    // Room kept after the entries for the closing text and the NUL.
    constexpr size_t tail = sizeof page_end;
    for (int i = start < 0 ? 0 : start, left = maxlength; i < impcount && left > 0; i++, left--) {
        const Imp &imp = imps[i];
        // A line longer than its area of booklist_line_size bytes with the NUL,
        // or than the room left on the page, ends the list here: the page stays
        // well formed and its length exact.
        LineWriter line{page + used, std::min(size_t{booklist_line_size - 1}, sizeof page - tail - used)};
        line.add(line_start);
        line.add(imp.id);
        line.add("\t");
        line.add(imp.title);
        line.add("\t");
        line.add(imp.first);
        line.add("\t");
        line.add(imp.category);
        line.add("\t");
        line.add(imp.size);
        line.add("\t");
        line.add(download_url);
        line.add(imp.id);
        line.add(line_end);
        if (!line.fits) break;
        used = static_cast<size_t>(line.at - page);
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

    send_response_200(rs, "text/x-booklist", page, static_cast<size_t>(l));
}
