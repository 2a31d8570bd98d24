// The bookshelf: the table of books read once from the shelf directory, the
// booklist pages that list it, and the downloads of its books.
#pragma once

#include "output/output.hpp"
#include "settings.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

inline constexpr int imp_capacity = 4096;      // entries in the table
inline constexpr int dummy_books = 80;         // filler entries that -d appends
inline constexpr int imp_text = 256;           // each text field: 255 characters and the NUL
inline constexpr long imp_header_offset = 48;  // the seven header strings start here
// How far from imp_header_offset the seven strings are looked for. Kept whole
// they take at most 7 * 256 bytes; this leaves room for strings far longer than
// a field keeps, and a header that has not ended by then ends there.
inline constexpr long imp_header_max = 65536;

// One bookshelf entry: the seven header strings of an IMP file, in file order,
// then where the file is and how long it was when the shelf was loaded.
struct Imp {
    char id[imp_text];  // the identifier the reader downloads the book by
    char category[imp_text];
    char subcategory[imp_text];
    char title[imp_text];
    char last[imp_text];  // the author's names
    char middle[imp_text];
    char first[imp_text];
    char filename[imp_text];  // "shelf/<entry name>"; empty for an unreadable file
    long long size;           // bytes; 64 bits so that no length ever wraps
};

// Written only while the shelf is loaded at start-up, read-only afterwards.
extern Imp imps[imp_capacity];   // entries 0 to impcount - 1, in load order
extern int impcount;             // 0 means an empty shelf
extern int bookcount;            // entries 0 to bookcount - 1 are books of the shelf, the rest fillers
extern long long shelf_read_at;  // when the shelf was last read, in seconds since 1970
extern int shelf_loads;          // how often it has been read; a page built from it says which

// A file of the shelf that was not loaded, and why.
struct LeftOut {
    char name[imp_text];  // "shelf/<entry name>", cut to fit
    const char *why;      // one of the texts below
};
inline constexpr int left_out_max = 64;  // kept for the owner page; the count goes on
extern LeftOut left_out[left_out_max];
extern int left_out_count;  // at the last load; past left_out_max only counted
inline constexpr char why_partial_copy[] = "a partial copy";
inline constexpr char why_letter_case[] = "only names containing \".imp\" in lower case are books";
inline constexpr char why_shelf_full[] = "the bookshelf is full";
inline constexpr char why_path_too_long[] = "its path is longer than 255 characters";

// Empties the table and fills it from the named directory: one entry for each
// directory entry whose name contains ".imp", then the fillers when -d is set
// (the same ones on every load). A name with ".imp" in another letter case
// only, or one of a partial copy (starting with "." or ending in ".part",
// ".crdownload", ".tmp" or "~") is left out with a line on standard error.
void load_directory(const char *name);

inline constexpr char shelf_dir[] = "shelf";  // the books, in the working directory

// When the shelf is to be read again. It is watched by inotify where that can
// be done: a change is read once the shelf has been quiet for shelf_quiet_ms,
// and at most shelf_wait_max_ms after the first change of a series. Where it
// cannot be watched, it is looked at every shelf_poll_ms and read when the
// names, sizes or times of change of its books differ from the last read.
// Times are in milliseconds of now_ms().
struct LiveShelf {
    int watch = -1;            // the inotify descriptor to wait on; -1 while the shelf is polled
    long long read_at = 0;     // when the changed shelf is to be read; 0 for no change
    long long changed_at = 0;  // the first change since the last read; 0 for none
    long long look_at = 0;     // the next look at a polled shelf; 0 while it is watched
};

// Watches the shelf for changes to its files, and the working directory for a
// shelf that appears or goes. Only changes are asked for, never reads or
// opens, so the server's own reads of the books wake nothing. Where inotify
// cannot be set up, its limits are reached or the shelf is on a network or
// FUSE file system, it polls instead, saying so on standard error.
void watch_shelf(LiveShelf &shelf, long long now);
// Polls the shelf from now on, with the line that says so and why.
void poll_shelf(LiveShelf &shelf, long long now, const char *why);
void unwatch_shelf(LiveShelf &shelf);
// Takes the events that wait on the watch and sets when the shelf is read.
void take_shelf_changes(LiveShelf &shelf, long long now);
// True when the shelf is to be read now; a polled shelf is looked at first
// when its look is due.
bool shelf_read_due(LiveShelf &shelf, long long now);
// Reads the shelf now, and ends the series of changes that waited for it.
void read_shelf_again(LiveShelf &shelf);
// The nearest time the shelf needs the loop: its read or its next look; 0 for none.
long long shelf_deadline(const LiveShelf &shelf);

// Fills imp from the header of the named file (a path of at most 255
// characters), reading no further than imp_header_max bytes from
// imp_header_offset. A file that cannot be read leaves the entry empty and
// says so on standard error.
void load_imp_properties(const char *filename, Imp *imp);

// Fills imp with a filler book numbered by the current impcount.
void random_imp_properties(Imp *imp);

// Prints the entry's id, category, title and first name to standard output.
void dump_imp_properties(const Imp *imp);

// Indexes the identifiers of entries 0 to impcount - 1 for find_identifier;
// where several entries share one, the first of them is indexed. The loader
// calls it once the table is filled.
void index_identifiers();

// The table position of the first entry with this identifier, or -1; in
// constant time, by the index.
int find_identifier(const char *id);

// A header string, NUL-ended within its field.
inline std::string_view text_of(const char (&field)[imp_text]) { return {field, strnlen(field, sizeof field)}; }

// True when the identifier holds a byte that ends a request target or that a
// reader cannot send in one: a blank, a control character or DEL.
bool has_blank_or_control(const char *id);

// Tells the owner on standard error about each of the first books entries
// with a non-empty identifier that cannot be downloaded by it: one that an
// earlier entry already has, and one holding a blank or control character.
// The index must cover them.
void check_identifiers(int books);

inline constexpr int booklist_page_size = 65536;  // a whole page, with its closing NUL
inline constexpr int booklist_line_size = 1024;   // one entry line, with its NUL

// Writes the booklist page of at most maxlength entries from table position
// start (a negative start counts as 0), with download URLs on host, and
// returns its length in bytes. A line longer than its area is made to fit by
// cutting category, then first, then title; the list ends early only at an
// entry that lacks room on the page.
int build_booklist_page(char (&page)[booklist_page_size], int start, int maxlength, std::string_view host);

// snprintf that says whether the text fit: its length, or -1 when it was
// cut short (or failed). Checked here once, so each caller only decides what
// an over-long text means.
[[gnu::format(printf, 3, 4)]] int format_text(char *buf, size_t size, const char *format, ...);

// Route handlers: each decides one complete answer into reply at once. The
// booklist's download URLs carry the host it was asked for on.
void handle_booklist_request(Reply &reply, const Request &request);
void handle_book_request(Reply &reply, const Request &request);
