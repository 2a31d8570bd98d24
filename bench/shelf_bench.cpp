// Loads a full shelf of 4,016 books made in a temporary folder, then builds
// booklist pages of 99 entries from it; prints the time, the memory the table
// takes and the allocations made while pages are built. A measurement, not a
// test: nothing here passes or fails.
#include "bookshelf/bookshelf.hpp"

#include "settings.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

long long allocations = 0;  // counted by the replaced allocation functions below

}  // namespace

// Every C++ allocation is counted; without AddressSanitizer (which owns malloc)
// the C library's allocations are too.
void *operator new(size_t n) {
    allocations++;
    void *p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

#ifndef __SANITIZE_ADDRESS__
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) {
    allocations++;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    allocations++;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    allocations++;
    return __libc_realloc(p, n);
}
#endif

namespace {

constexpr int books = imp_capacity - dummy_books;  // the most a -d shelf takes
constexpr int load_rounds = 5;
constexpr int page_rounds = 10000;

// Resident memory of this process in kB, from /proc/self/status.
long resident_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
    return kb;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A book as the reader's files look to the loader: 48 leading bytes, seven
// header strings of typical lengths, then a 2 KB body.
void write_book(const std::string &path, int n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    static const char lead[48] = {};
    fwrite(lead, 1, sizeof lead, f);
    fprintf(f, "bench:book-%05d%cFiction%cNovels%cA Long Title for Bench Book %d%cLastname%cM.%cFirstname%c", n, 0, 0,
            0, n, 0, 0, 0, 0);
    static const std::string body(2048, 'x');
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
}

}  // namespace

int main() {
    char folder[] = "/tmp/pagora-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string shelf = std::string(folder) + "/shelf";
    std::filesystem::create_directory(shelf);
    for (int n = 0; n < books; n++) write_book(shelf + "/book" + std::to_string(n) + ".imp", n);

    // The first load is the one that brings the table's pages into memory.
    long before_kb = resident_kb();
    std::vector<double> load_times;
    load_times.reserve(load_rounds);
    long long allocations_at_load = allocations;
    for (int round = 0; round < load_rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        load_directory(shelf.c_str());
        load_times.push_back(seconds_since(start));
    }
    long after_kb = resident_kb();
    // Directory and file streams: shows that the counting works at all.
    long long load_allocations = (allocations - allocations_at_load) / load_rounds;
    std::sort(load_times.begin(), load_times.end());

    static char page[booklist_page_size];
    long long allocations_before = allocations;
    long long bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < page_rounds; round++)
        bytes += build_booklist_page(page, round % (books - 99), 99, "bookshelf.example.com");
    double page_time = seconds_since(start);
    long long page_allocations = allocations - allocations_before;
    // The same page again and again, its entries in the cache, as a reader
    // that asks for its first page does.
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < page_rounds; round++) build_booklist_page(page, 1, 99, "bookshelf.example.com");
    double same_page_time = seconds_since(start);

    printf("\nshelf of %d books (headers of about 80 bytes, 2 KB bodies)\n", impcount);
    printf("load_directory: first %.1f ms, fastest %.1f ms, median %.1f ms of %d\n", load_times.back() * 1e3,
           load_times.front() * 1e3, load_times[load_rounds / 2] * 1e3, load_rounds);
    printf("allocations: %lld a load (directory and file streams)\n", load_allocations);
    printf("resident memory: +%ld kB after loading (the table is %zu bytes)\n", after_kb - before_kb, sizeof imps);
    printf("build_booklist_page, 99 entries: %.2f us a page, %lld bytes a page, %lld allocations in %d pages\n",
           page_time / page_rounds * 1e6, bytes / page_rounds, page_allocations, page_rounds);
    printf("build_booklist_page, the same 99 entries again: %.2f us a page\n", same_page_time / page_rounds * 1e6);

#ifdef __SANITIZE_ADDRESS__
    printf("(sanitizer build: C allocations are not counted and the memory figure means nothing; use Release)\n");
#endif
    std::filesystem::remove_all(folder);
    return 0;
}
