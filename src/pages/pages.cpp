#include "pages/pages.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// A small page asked for again is sent from a copy while its path still names
// the same file, unchanged: one stat in place of an open, a measure, a read and
// a close. Unchanged means the same device, inode, size, and modification and
// change times. Some file systems count those times in whole seconds, or two,
// so a file changed twice within one such tick would look unchanged: only a
// file whose times are kept_page_settle_ms behind the clock is kept. And only
// on a local disk or in memory: a network file system may answer stat from a
// cache of its own, and stamps the times by another machine's clock.
constexpr int kept_pages_max = 8;
constexpr long long kept_page_max = 16384;

struct KeptPage {
    char path[page_path_max + 1];  // "" for a free slot
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    char bytes[kept_page_max];
};
KeptPage kept_pages[kept_pages_max];
int next_kept_page = 0;  // the slot a new copy takes, in turn

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool is_unchanged(const KeptPage &page, const struct stat &now) {
    return page.device == now.st_dev && page.inode == now.st_ino && page.size == now.st_size &&
           same_time(page.modified, now.st_mtim) && same_time(page.changed, now.st_ctim);
}

long long ms_since(const timespec &then, const timespec &now) {
    return (static_cast<long long>(now.tv_sec) - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// True when both times of the file lie kept_page_settle_ms or more in the past
// (a time ahead of the clock never has).
bool has_settled(const struct stat &st) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return ms_since(st.st_mtim, now) >= kept_page_settle_ms && ms_since(st.st_ctim, now) >= kept_page_settle_ms;
}

bool is_on_local_file_system(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // a container's, over one of these
        return true;
    default:
        return false;
    }
}

KeptPage *find_kept_page(const char *filename) {
    for (KeptPage &page : kept_pages) {
        if (page.path[0] != '\0' && strcmp(page.path, filename) == 0) return &page;
    }
    return nullptr;
}

// Copies the open file fd, as st describes it, into slot (or the next one in
// turn); nullptr when it does not fit or cannot be read whole as it was measured.
KeptPage *keep_page(KeptPage *slot, const char *filename, int fd, const struct stat &st) {
    size_t name_length = strlen(filename);
    if (st.st_size > kept_page_max || name_length >= sizeof slot->path) return nullptr;
    if (slot == nullptr) {
        slot = &kept_pages[next_kept_page];
        next_kept_page = (next_kept_page + 1) % kept_pages_max;
    }
    slot->path[0] = '\0';
    // pread leaves the descriptor where it stands, for a plain send when this fails.
    auto size = static_cast<size_t>(st.st_size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, slot->bytes + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        got += static_cast<size_t>(n);
    }
    memcpy(slot->path, filename, name_length + 1);
    slot->device = st.st_dev;
    slot->inode = st.st_ino;
    slot->size = st.st_size;
    slot->modified = st.st_mtim;
    slot->changed = st.st_ctim;
    return slot;
}

}  // namespace

const char *content_type_for(std::string_view path) {
    const char *type = default_content_type;
    for (int i = 0; i < content_type_count; i++) {
        if (path.find(content_types[i].marker) != std::string_view::npos) type = content_types[i].type;
    }
    return type;
}

void serve_content(int out, const char *filename) {
    const char *type = content_type_for(filename);
    printf("Content=%s\n", type);

    // With a traffic log, every file is sent and dumped chunk by chunk.
    KeptPage *page = logfile ? nullptr : find_kept_page(filename);
    if (page) {
        struct stat now;
        if (stat(filename, &now) == 0 && is_unchanged(*page, now)) {
            send_response_200(out, type, page->bytes, static_cast<size_t>(page->size));
            if (verbose >= 1) printf("\tSent %s %lld bytes\n", filename, static_cast<long long>(page->size));
            return;
        }
        page->path[0] = '\0';  // changed or gone: the open below decides
    }

    // One open measures and sends the file: it is either missing, and gets
    // the 404 response, or sent whole as it was when opened.
    long long size = 0;
    struct stat opened;
    UniqueFd fd = open_regular_file(filename, &size, &opened);
    if (!fd) {
        if (verbose >= 1) printf("%s not found\n", filename);
        not_found(out);
        return;
    }
    // The size first: a file too large to keep costs no call on the way.
    if (logfile == nullptr && size <= kept_page_max && has_settled(opened) && is_on_local_file_system(fd.get()) &&
        (page = keep_page(page, filename, fd.get(), opened))) {
        send_response_200(out, type, page->bytes, static_cast<size_t>(size));
    } else {
        send_file_200(out, fd.get(), size, type);
    }
    if (verbose >= 1) printf("\tSent %s %lld bytes\n", filename, size);
}

void handle_content_request(int rs, const char *, const char *request) {
    if (verbose >= 2) printf("content_request:%s:\n", request);

    // The remainder is used as it came: no %-escapes decoded, a query string
    // stays part of the name.
    char path[page_path_max + 1];  // +1 for the closing NUL
    int n = snprintf(path, sizeof path, "%s%s", content_dir, request);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        not_found(rs);  // too long to be a path here
        return;
    }
    if (has_parent_segment(request)) {
        not_found(rs);  // nothing outside content/ is served
        return;
    }
    serve_content(rs, path);
}

void handle_store_request(int rs, const char *, const char *) { serve_content(rs, store_page); }
