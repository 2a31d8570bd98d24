#include "bookshelf/bookshelf.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <dirent.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

Imp imps[imp_capacity];       // filled by load_directory at start-up, read-only afterwards
int impcount = 0;             // entries in use; 0 until the shelf is loaded
int bookcount = 0;            // of them, the books read from the shelf; the fillers follow
long long shelf_read_at = 0;  // set by load_directory; 0 until the first load
int shelf_loads = 0;          // load_directory counts each load

namespace {

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// The header's bytes from imp_header_offset up to imp_header_max of them, a
// block at a time: one pread reads the whole header of an ordinary book, and
// a file without NUL bytes costs a few blocks, not the reading of all of it.
struct HeaderReader {
    explicit HeaderReader(int opened) : fd(opened) {}
    int fd;
    off_t next = imp_header_offset;  // file offset of the byte after the block
    size_t length = 0, at = 0;       // bytes in the block, and the next one taken
    char block[4096];

    // The next byte, or -1 at the end of the file, at the bound or on a read
    // error.
    int get() {
        if (at == length) {
            const off_t left = imp_header_offset + imp_header_max - next;
            if (left <= 0) return -1;
            ssize_t n = pread(fd, block, std::min(sizeof block, static_cast<size_t>(left)), next);
            if (n <= 0) return -1;
            length = static_cast<size_t>(n);
            at = 0;
            next += n;
        }
        return static_cast<unsigned char>(block[at++]);
    }
};

// Reads one NUL-ended header string into field, keeping its first 255 bytes
// and skipping the rest up to its NUL, so the next string starts where the file
// says. False at end of file or at the header's bound: that string and every
// later one end there.
bool read_header_string(HeaderReader &header, char (&field)[imp_text]) {
    size_t n = 0;
    for (;;) {
        int c = header.get();
        if (c < 0) return false;  // the end; every byte, 0xFF too, is stored below
        if (c == 0) return true;  // the field is already NUL-filled
        if (n < sizeof field - 1) field[n++] = static_cast<char>(c);
    }
}

template <size_t N, size_t M>
void set_text(char (&field)[N], const char (&text)[M]) {
    static_assert(M <= N, "the text must fit its field");
    memcpy(field, text, M);
}

}  // namespace

int format_text(char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

void load_imp_properties(const char *filename, Imp *imp) {
    *imp = Imp{};
    if (strlen(filename) >= sizeof imp->filename) {
        fprintf(stderr, "%s: path longer than %zu characters, skipped\n", filename, sizeof imp->filename - 1);
        return;
    }
    long long size = 0;
    UniqueFd fd = open_regular_file(filename, &size);
    if (!fd) {
        // Missing, unreadable, a dangling link, or not a regular file at all.
        fprintf(stderr, "%s does not exist\n", filename);
        return;
    }
    // A file of 48 bytes or fewer meets end of file at once: all fields empty.
    HeaderReader header(fd.get());
    char(*const fields[])[imp_text] = {&imp->id,   &imp->category, &imp->subcategory, &imp->title,
                                       &imp->last, &imp->middle,   &imp->first};
    for (auto *field : fields) {
        if (!read_header_string(header, *field)) break;
    }
    memcpy(imp->filename, filename, strlen(filename) + 1);  // fits: checked above
    imp->size = size;
}

void random_imp_properties(Imp *imp) {
    *imp = Imp{};
    // One call per statement: the four values go into the id in call order.
    unsigned int r[4];
    for (unsigned int &value : r) value = static_cast<unsigned int>(rand());
    // 11 + 4 * 8 = 43 characters and "Random Book " + at most 11 digits and sign:
    // both always fit their 256-byte fields.
    if (format_text(imp->id, sizeof imp->id, "ebook:guid-%08x%08x%08x%08x", r[0], r[1], r[2], r[3]) < 0)
        imp->id[0] = '\0';
    if (format_text(imp->title, sizeof imp->title, "Random Book %d", impcount) < 0) imp->title[0] = '\0';
    set_text(imp->category, "Zebra");
    set_text(imp->subcategory, "Nothing");
    set_text(imp->first, "Anonymous");
    set_text(imp->filename, "unknown");
    imp->size = 12345;
}

void dump_imp_properties(const Imp *imp) {
    printf("Id       : %s\n", imp->id);
    printf("Category : %s\n", imp->category);
    printf("Title    : %s\n", imp->title);
    printf("First    : %s\n", imp->first);
}

bool has_blank_or_control(const char *id) {
    for (const char *c = id; *c; c++) {
        auto byte = static_cast<unsigned char>(*c);
        if (byte <= 0x20 || byte == 0x7f) return true;
    }
    return false;
}

namespace {

// Open addressing over twice the table's capacity, so that probe runs stay
// short; each slot holds a table position plus one, 0 when it is free.
constexpr int index_slots = 2 * imp_capacity;
static_assert((index_slots & (index_slots - 1)) == 0, "the slot count is a power of two");
int16_t identifier_slots[index_slots];
static_assert(imp_capacity < INT16_MAX, "a table position plus one fits a slot");

// FNV-1a: a few instructions per byte, and spread well enough for
// identifiers that differ only in their last characters.
uint32_t identifier_hash(const char *id) {
    uint32_t hash = 2166136261u;
    for (const char *c = id; *c != '\0'; c++) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    return hash;
}

}  // namespace

void index_identifiers() {
    memset(identifier_slots, 0, sizeof identifier_slots);
    for (int i = 0; i < impcount; i++) {
        uint32_t slot = identifier_hash(imps[i].id) & (index_slots - 1);
        for (;; slot = (slot + 1) & (index_slots - 1)) {
            int16_t taken = identifier_slots[slot];
            if (taken == 0) {
                identifier_slots[slot] = static_cast<int16_t>(i + 1);
                break;
            }
            if (strcmp(imps[taken - 1].id, imps[i].id) == 0) break;  // the first entry with it stays
        }
    }
}

int find_identifier(const char *id) {
    for (uint32_t slot = identifier_hash(id) & (index_slots - 1);; slot = (slot + 1) & (index_slots - 1)) {
        int16_t taken = identifier_slots[slot];
        if (taken == 0 || taken > impcount) return -1;  // an index of a larger table: not in this one
        if (strcmp(imps[taken - 1].id, id) == 0) return taken - 1;
    }
}

void check_identifiers(int books) {
    for (int i = 0; i < books; i++) {
        const Imp &imp = imps[i];
        if (imp.id[0] == '\0') continue;
        int first = find_identifier(imp.id);
        if (first != i) {
            fprintf(stderr, "%s: identifier \"%s\" is already used by %s; only the first can be downloaded\n",
                    imp.filename, imp.id, imps[first].filename);
        }
        if (has_blank_or_control(imp.id)) {
            fprintf(stderr,
                    "%s: identifier \"%s\" contains a blank or control character; the reader cannot request it\n",
                    imp.filename, imp.id);
        }
    }
}

namespace {

// True when text contains ".imp" in any letter case.
bool has_imp_in_any_case(std::string_view text) {
    for (size_t at = text.find('.'); at != std::string_view::npos; at = text.find('.', at + 1)) {
        std::string_view rest = text.substr(at + 1, 3);
        if (rest.size() == 3 && (rest[0] | 0x20) == 'i' && (rest[1] | 0x20) == 'm' && (rest[2] | 0x20) == 'p')
            return true;
    }
    return false;
}

// A name that copying tools and browsers give a file while it is being
// written, or that hides it: never the whole book yet.
bool is_partial_copy(std::string_view name) {
    if (name.starts_with('.') || name.ends_with('~')) return true;
    for (std::string_view ending : {".part", ".crdownload", ".tmp"}) {
        if (name.ends_with(ending)) return true;
    }
    return false;
}

void leave_out(const char *dir, const char *entry, const char *why) {
    if (left_out_count < left_out_max) {
        LeftOut &file = left_out[left_out_count];
        snprintf(file.name, sizeof file.name, "%s/%s", dir, entry);  // a path too long is cut to its start
        file.why = why;
    }
    left_out_count++;
}

// The shelf as a polled look compares it with the last read: the entries
// load_directory looks at, each by its name, inode, size and times of change,
// added up so that the order the system lists them in does not count.
constexpr uint64_t shelf_absent = 0;
constexpr uint64_t shelf_present = 1;
uint64_t loaded_signature = shelf_absent;  // of the directory load_directory read last

uint64_t mix(uint64_t hash, uint64_t value) { return (hash ^ value) * 0x100000001b3u + (hash >> 29); }

// One entry's share of the signature; one that cannot be looked at counts by
// its name alone.
uint64_t entry_signature(int dir_fd, const char *entry) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char *c = entry; *c != '\0'; c++) hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3u;
    struct stat st {};
    if (fstatat(dir_fd, entry, &st, 0) != 0) return hash;
    const long long values[] = {static_cast<long long>(st.st_ino),
                                st.st_size,
                                st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec,
                                st.st_ctim.tv_sec,
                                st.st_ctim.tv_nsec};
    for (long long value : values) hash = mix(hash, static_cast<uint64_t>(value));
    return hash;
}

// True when the shelf differs from what load_directory read last, and when it
// cannot be looked at for want of descriptors: the read then waits for them.
bool shelf_differs_from_last_read() {
    std::unique_ptr<DIR, DirCloser> dir(opendir(shelf_dir));
    if (!dir) return errno == EMFILE || errno == ENFILE || loaded_signature != shelf_absent;
    uint64_t signature = shelf_present;
    while (const dirent *entry = readdir(dir.get())) {
        if (has_imp_in_any_case(entry->d_name)) signature += entry_signature(dirfd(dir.get()), entry->d_name);
    }
    return signature != loaded_signature;
}

}  // namespace

LeftOut left_out[left_out_max];  // written by load_directory
int left_out_count = 0;          // all files left out at the last load, also those past left_out_max

void load_directory(const char *name) {
    impcount = 0;
    left_out_count = 0;
    // With -d the fillers always fit after the books.
    const int book_limit = dummy ? imp_capacity - dummy_books : imp_capacity;
    int over_capacity = 0;

    // A missing or unreadable directory is an empty shelf.
    std::unique_ptr<DIR, DirCloser> dir(opendir(name));
    uint64_t signature = dir ? shelf_present : shelf_absent;
    if (dir) {
        // Listed in the order the system gives; "." and ".." never contain ".imp".
        while (const dirent *entry = readdir(dir.get())) {
            if (!has_imp_in_any_case(entry->d_name)) continue;
            signature += entry_signature(dirfd(dir.get()), entry->d_name);
            if (is_partial_copy(entry->d_name)) {
                fprintf(stderr, "%s/%s: not loaded: a partial copy\n", name, entry->d_name);
                leave_out(name, entry->d_name, why_partial_copy);
                continue;
            }
            if (strstr(entry->d_name, ".imp") == nullptr) {
                fprintf(stderr, "%s/%s: not loaded: only names containing \".imp\" in lower case are books\n", name,
                        entry->d_name);
                leave_out(name, entry->d_name, why_letter_case);
                continue;
            }
            if (impcount >= book_limit) {
                over_capacity++;
                leave_out(name, entry->d_name, why_shelf_full);
                continue;
            }
            char path[imp_text];  // the same 255 characters as the entry's filename
            if (format_text(path, sizeof path, "%s/%s", name, entry->d_name) < 0) {
                fprintf(stderr, "%s/%s: path longer than %zu characters, skipped\n", name, entry->d_name,
                        sizeof path - 1);
                leave_out(name, entry->d_name, why_path_too_long);
                continue;
            }
            load_imp_properties(path, &imps[impcount]);
            if (verbose >= 2) dump_imp_properties(&imps[impcount]);
            impcount++;  // counted even when the file could not be read
        }
    }
    if (over_capacity > 0) {
        fprintf(stderr, "Bookshelf full at %d books: %d files left out\n", book_limit, over_capacity);
    }
    const int books = impcount;
    bookcount = books;
    if (dummy) {
        // The same fillers on every load: the sequence starts afresh, as at
        // the process's start.
        srand(1);
        for (int i = 0; i < dummy_books; i++) {
            random_imp_properties(&imps[impcount]);
            impcount++;
        }
    }
    // The fillers come after the books, so a book always wins an identifier
    // that a filler shares, and the check sees the books alone.
    index_identifiers();
    check_identifiers(books);
    loaded_signature = signature;
    printf("Loaded %d files in bookshelf\n", books);
    shelf_read_at = static_cast<long long>(time(nullptr));
    shelf_loads++;
    if (dummy) printf("Expanded to %d files in bookshelf\n", impcount);
}

namespace {

int shelf_watched = -1;   // the watch on the shelf itself, -1 while there is none
int parent_watched = -1;  // the watch on the working directory

constexpr uint32_t shelf_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t parent_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// File systems whose changes reach no inotify watch here when they are made
// on another machine or behind the file system's own daemon.
struct UnwatchedKind {
    uint32_t type;  // statfs's f_type
    const char *name;
};
constexpr UnwatchedKind unwatched_kinds[] = {
    {NFS_SUPER_MAGIC, "a network file system (NFS)"},  {SMB_SUPER_MAGIC, "a network file system (SMB)"},
    {SMB2_SUPER_MAGIC, "a network file system (SMB)"}, {CIFS_SUPER_MAGIC, "a network file system (CIFS)"},
    {FUSE_SUPER_MAGIC, "a FUSE file system"},          {V9FS_MAGIC, "a 9p file system"},
};

// The kind of the file system path is on when inotify cannot be trusted
// there, else nullptr.
const char *unwatched_kind(const char *path) {
    struct statfs fs {};
    if (statfs(path, &fs) != 0) return nullptr;
    for (const UnwatchedKind &kind : unwatched_kinds) {
        if (static_cast<uint32_t>(fs.f_type) == kind.type) return kind.name;
    }
    return nullptr;
}

// Polls instead, since inotify failed with error, naming the limit an owner
// can raise.
void poll_for_inotify_failure(LiveShelf &shelf, long long now, const char *what, int error) {
    const char *limit = "";
    if (error == EMFILE)
        limit =
            ": this process's descriptors or this user's inotify instances are used up, see "
            "fs.inotify.max_user_instances";
    else if (error == ENOSPC)
        limit = ": this user's inotify watches are used up, see fs.inotify.max_user_watches";
    char why[256];
    snprintf(why, sizeof why, "inotify cannot %s (%s%s)", what, strerror(error), limit);
    poll_shelf(shelf, now, why);
}

// Polls instead when the folder at path is on a file system that inotify
// cannot be trusted on; true when it does.
bool poll_when_unwatched_kind(LiveShelf &shelf, long long now, const char *path) {
    const char *kind = unwatched_kind(path);
    if (!kind) return false;
    char why[256];
    snprintf(why, sizeof why, "it is on %s, which does not report every change", kind);
    poll_shelf(shelf, now, why);
    return true;
}

// Watches the shelf itself, which may be missing; false, after switching to
// polling, when it cannot be watched.
bool add_shelf_watch(LiveShelf &shelf, long long now) {
    const int before = shelf_watched;
    shelf_watched = shelf_watch_error != 0 ? (errno = shelf_watch_error, -1)
                                           : inotify_add_watch(shelf.watch, shelf_dir, shelf_events);
    if (shelf_watched < 0 && errno != ENOENT && errno != ENOTDIR) {
        poll_for_inotify_failure(shelf, now, "watch it", errno);
        return false;
    }
    // A shelf that appeared, or another put in its place, may be a mount.
    if (shelf_watched >= 0 && shelf_watched != before) return !poll_when_unwatched_kind(shelf, now, shelf_dir);
    return true;
}

}  // namespace

void watch_shelf(LiveShelf &shelf, long long now) {
    shelf = LiveShelf{};
    // A shelf yet to come will be made where the working directory is.
    if (poll_when_unwatched_kind(shelf, now, access(shelf_dir, F_OK) == 0 ? shelf_dir : ".")) return;
    shelf.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (shelf.watch < 0) {
        poll_for_inotify_failure(shelf, now, "be set up", errno);
        return;
    }
    parent_watched = inotify_add_watch(shelf.watch, ".", parent_events);
    if (parent_watched < 0) {
        poll_for_inotify_failure(shelf, now, "watch the working directory", errno);
        return;
    }
    shelf_watched = -1;
    add_shelf_watch(shelf, now);
}

void poll_shelf(LiveShelf &shelf, long long now, const char *why) {
    unwatch_shelf(shelf);
    shelf.look_at = now + shelf_poll_ms;
    char every[32];
    if (shelf_poll_ms % 1000 == 0)
        snprintf(every, sizeof every, "%d seconds", shelf_poll_ms / 1000);
    else
        snprintf(every, sizeof every, "%d ms", shelf_poll_ms);
    fprintf(stderr, "%s: checked for new and changed books every %s, because %s\n", shelf_dir, every, why);
}

void unwatch_shelf(LiveShelf &shelf) {
    if (shelf.watch >= 0) close(shelf.watch);
    shelf.watch = -1;
    shelf_watched = parent_watched = -1;
}

void take_shelf_changes(LiveShelf &shelf, long long now) {
    if (shelf.watch < 0) return;
    // Room for several events with the longest name each.
    alignas(inotify_event) char events[8 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (;;) {
        ssize_t n = read(shelf.watch, events, sizeof events);
        if (n <= 0) break;  // nothing more waits (EAGAIN), or the watch failed
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->wd == shelf_watched) {
                changed = true;
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) shelf_watched = -1;
            } else if (event->wd == parent_watched && event->len > 0 && strcmp(event->name, shelf_dir) == 0) {
                // The shelf came or went as a whole.
                changed = true;
            }
        }
    }
    if (!changed) return;
    // A shelf that appeared, or one put back in place of another, is watched
    // from now on; the kernel gives the same watch for the same folder.
    add_shelf_watch(shelf, now);
    // Each change starts the quiet wait again, so a long copy is read at its
    // end; a file written on and on still lets the shelf be read. A read
    // already due (put off for want of descriptors) keeps its time.
    if (shelf.changed_at == 0) shelf.changed_at = now;
    const long long latest = shelf.changed_at + shelf_wait_max_ms;
    if (shelf.read_at != 0 && latest <= now) return;
    shelf.read_at = std::min(now + shelf_quiet_ms, latest);
}

bool shelf_read_due(LiveShelf &shelf, long long now) {
    if (shelf.look_at != 0 && now >= shelf.look_at) {
        shelf.look_at = now + shelf_poll_ms;
        if (shelf.read_at == 0 && shelf_differs_from_last_read()) shelf.read_at = now;
    }
    return shelf.read_at != 0 && now >= shelf.read_at;
}

void read_shelf_again(LiveShelf &shelf) {
    shelf.read_at = 0;
    shelf.changed_at = 0;
    load_directory(shelf_dir);
}

long long shelf_deadline(const LiveShelf &shelf) {
    if (shelf.read_at == 0 || (shelf.look_at != 0 && shelf.look_at < shelf.read_at)) return shelf.look_at;
    return shelf.read_at;
}
