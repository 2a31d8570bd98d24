#include "pages/pages.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

// Rows naming the same type sit next to each other, so splitting a row's
// alternatives into rows of their own keeps "the last match wins" intact.
const ContentType content_types[] = {
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".bmp", "image/bmp"},   {".gif", "image/gif"},
    {".png", "image/png"},  {".tif", "image/tiff"},  {".tiff", "image/tiff"},
};
const int content_type_count = sizeof content_types / sizeof content_types[0];

namespace {

// True when the remainder has a ".." segment: between slashes, at its start or
// at its end. Names that merely contain dots ("a..b", "...") are not one.
bool has_parent_segment(std::string_view remainder) {
    size_t start = 0;
    for (;;) {
        size_t slash = remainder.find('/', start);
        bool last = slash == std::string_view::npos;
        if (remainder.substr(start, last ? std::string_view::npos : slash - start) == "..") return true;
        if (last) return false;
        start = slash + 1;
    }
}

// Small pages that the reader asks for again and again (the store page above
// all) are kept: answering one then costs a stat of its path instead of an
// open, a read and a close. A copy is used only while the path names the same
// file with the same size and the same times of change, as a stat that asks
// a network file system's server reports them, and it is taken only of a file
// that has not changed for kept_page_settle_ms: an edit within one tick of a
// file system's clock leaves the times as they were, but one that late cannot
// fall in the tick of the copy's own. The answer copies the bytes into the
// reply, so a kept slot can be taken by another page at any time.
struct KeptPage {
    char path[page_path_max + 1];  // empty: a free slot
    dev_t dev;
    ino_t ino;
    long long size;
    timespec modified, changed;
    char bytes[kept_page_max];
};
KeptPage kept_pages[kept_page_slots];
int next_kept_slot = 0;

bool same_time(const statx_timestamp &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == static_cast<uint32_t>(b.tv_nsec);
}

// The kept copy of path while it is still what the path names; nullptr else.
const KeptPage *kept_page(const char *path) {
    for (KeptPage &k : kept_pages) {
        if (strcmp(k.path, path) != 0) continue;
        // A file system that cannot report one of these has no kept copy.
        constexpr unsigned int compared = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
        struct statx now;
        bool same = statx(AT_FDCWD, path, AT_STATX_FORCE_SYNC, compared, &now) == 0 &&
                    (now.stx_mask & compared) == compared && S_ISREG(now.stx_mode) &&
                    makedev(now.stx_dev_major, now.stx_dev_minor) == k.dev && now.stx_ino == k.ino &&
                    static_cast<long long>(now.stx_size) == k.size && same_time(now.stx_mtime, k.modified) &&
                    same_time(now.stx_ctime, k.changed);
        if (same) return &k;
        k.path[0] = '\0';
        return nullptr;
    }
    return nullptr;
}

bool settled(const timespec &t, const timespec &now) {
    long long age_ms = (now.tv_sec - t.tv_sec) * 1000LL + (now.tv_nsec - t.tv_nsec) / 1000000;
    return age_ms >= kept_page_settle_ms;
}

// Keeps the bytes of the file at path, as seen when it was opened. The path
// holds no slot: kept_page() looked first and freed one that no longer held.
void keep_page(const char *path, const struct stat &seen, std::string_view bytes) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (bytes.size() > kept_page_max || !settled(seen.st_mtim, now) || !settled(seen.st_ctim, now)) return;
    KeptPage *slot = nullptr;
    for (KeptPage &k : kept_pages) {
        if (k.path[0] == '\0') {
            slot = &k;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &kept_pages[next_kept_slot];
        next_kept_slot = (next_kept_slot + 1) % kept_page_slots;
    }
    snprintf(slot->path, sizeof slot->path, "%s", path);  // fits: paths are built to page_path_max
    slot->dev = seen.st_dev;
    slot->ino = seen.st_ino;
    slot->size = static_cast<long long>(bytes.size());
    slot->modified = seen.st_mtim;
    slot->changed = seen.st_ctim;
    memcpy(slot->bytes, bytes.data(), bytes.size());
}

}  // namespace

const char *content_type_for(std::string_view path) {
    const char *type = default_content_type;
    for (int i = 0; i < content_type_count; i++) {
        if (path.find(content_types[i].marker) != std::string_view::npos) type = content_types[i].type;
    }
    return type;
}

void serve_content(Reply &reply, const char *filename) {
    const char *type = content_type_for(filename);
    printf("Content=%s\n", type);

    // With a traffic log, every file is sent in dumped chunks.
    if (logfile == nullptr) {
        if (const KeptPage *kept = kept_page(filename)) {
            memcpy(reply.own, kept->bytes, static_cast<size_t>(kept->size));
            reply_200(reply, type, {reply.own, static_cast<size_t>(kept->size)});
            if (verbose >= 1) printf("\tSent %s %lld bytes\n", filename, kept->size);
            return;
        }
    }

    // One open measures and sends the file: it is either missing, and gets
    // the 404 response, or sent whole as it was when opened.
    long long size = 0;
    struct stat seen;
    UniqueFd fd = open_regular_file(filename, &size, &seen);
    if (!fd) {
        if (verbose >= 1) printf("%s not found\n", filename);
        not_found(reply);
        return;
    }
    std::string_view read_whole = reply_file_200(reply, type, std::move(fd), size);
    if (logfile == nullptr && reply.status == 200 && !reply.file && static_cast<long long>(read_whole.size()) == size)
        keep_page(filename, seen, read_whole);
    if (verbose >= 1) printf("\tSent %s %lld bytes\n", filename, size);
}

void handle_content_request(Reply &reply, const char *, const char *request) {
    if (verbose >= 2) printf("content_request:%s:\n", request);

    // The remainder is used as it came: no %-escapes decoded, a query string
    // stays part of the name.
    char path[page_path_max + 1];  // +1 for the closing NUL
    int n = snprintf(path, sizeof path, "%s%s", content_dir, request);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        not_found(reply);  // too long to be a path here
        return;
    }
    if (has_parent_segment(request)) {
        not_found(reply);  // nothing outside content/ is served
        return;
    }
    serve_content(reply, path);
}

void handle_store_request(Reply &reply, const char *, const char *) { serve_content(reply, store_page); }
