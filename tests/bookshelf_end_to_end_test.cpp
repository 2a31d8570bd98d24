// The built binary serving a shelf on loopback: booklists fetched with curl as
// a proxy client, downloads taken from the URLs in their lines.
#include "fixtures.hpp"
#include "output/console.hpp"
#include "pagora_config.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <chrono>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string booklist_url = "http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?";
const std::string getbook_url = "http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?";

// The reader's side: curl with the server as its proxy; the body only, or the
// head and the body with -i.
std::string curl(int port, const std::string &url, const std::string &options = "") {
    return curl_via_proxy(port, options + " '" + url + "'");
}

// Keeps empty parts, so n separators give n + 1 parts: a, TAB, TAB, b cut at TABs gives "a", ""
// and "b", and an empty text gives one empty part. The separator must not be empty, or the search
// would stay where it is.
std::vector<std::string> split(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size()) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// The entry lines of a booklist page, each split into its eight fields; a
// malformed page fails the test and gives no lines.
std::vector<std::vector<std::string>> booklist_entries(const std::string &page) {
    std::vector<std::vector<std::string>> entries;
    EXPECT_EQ(page.substr(0, 3), "1\r\n");
    EXPECT_GE(page.size(), 7u);
    if (page.size() < 7 || page.substr(page.size() - 4) != "\r\n\r\n") {
        ADD_FAILURE() << "page does not end with an empty line";
        return entries;
    }
    // Drops the 3 bytes in front and the 4 behind: a 7-byte page leaves nothing. The last entry's
    // own CR LF stays, and is taken off before the split so that no empty entry follows the last.
    std::string lines = page.substr(3, page.size() - 7);
    if (lines.empty()) return entries;
    EXPECT_EQ(lines.substr(lines.size() - 2), "\r\n");
    for (const std::string &line : split(lines.substr(0, lines.size() - 2), "\r\n")) {
        entries.push_back(split(line, "\t"));
        EXPECT_EQ(entries.back().size(), 8u) << line;
    }
    return entries;
}

// Cuts at the first empty line, so the CR LF CR LF that ends a booklist page stays in the body. A
// response without one gives an empty body, and a caller that takes the rest as the head then
// compares the whole response.
std::string body_of(const std::string &response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Moves on by one byte after a match, so overlapping ones count too: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A working directory whose shelf holds three books of different lengths.
struct Library {
    TempDir work;
    std::map<std::string, std::string> books;  // identifier -> file bytes
    Library() {
        make_dir(work / "shelf");
        add("tide.imp", {"ebook:tide-clock", "Fiction", "Sea", "The Tide Clock", "Marsh", "Q.", "Ada"}, 20000);
        // 48 + 50 header bytes + 3,998: exactly one 4,096-byte chunk.
        add("quill.imp", {"ebook:quill", "Poetry", "Verse", "Forty Quills", "Penn", "", "Orrin"}, 4096 - 98);
        add("notes.imp.txt", {"ebook:notes", "Reference", "Notes", "Margin Notes", "Lowe", "T.", "Cass"}, 1);
    }
    // Keeps the bytes under the header's identifier, not the file name, since that is what the
    // booklist and the URLs carry. Identifiers must differ, or a later book would take an earlier
    // one's place in the map.
    void add(const std::string &name, const ImpHeader &header, size_t body) {
        std::string bytes = imp_bytes(header, body_bytes(body));
        write_file(work / ("shelf/" + name), bytes);
        books[header.id] = bytes;
    }
};

TEST(BookshelfEndToEnd, CurlListsTheShelfAndDownloadsEveryBookByteForByte) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    for (bool logged : {false, true}) {
        Library library;
        std::vector<std::string> args;
        if (logged) args = {"-l", "traffic.log"};
        ServerProcess server(library.work.path, args);
        EXPECT_NE(server.out().find("\nLoaded 3 files in bookshelf\n"), std::string::npos);

        std::string listed = curl(server.port, booklist_url + "INDEX=0&REQUEST=99", "-i");
        std::string page = body_of(listed);
        EXPECT_EQ(listed.substr(0, listed.size() - page.size()),
                  expected_head_200(static_cast<long long>(page.size()), expected_type_booklist));
        auto entries = booklist_entries(page);
        ASSERT_EQ(entries.size(), 3u) << page;

        size_t sent_dumps = 2;  // the booklist's head and page
        for (const auto &fields : entries) {
            std::string id = fields[0].substr(5);
            ASSERT_TRUE(library.books.count(id)) << fields[0];
            const std::string &bytes = library.books[id];
            EXPECT_EQ(fields[0], "None:" + id);
            EXPECT_EQ(fields[4], std::to_string(bytes.size()));
            EXPECT_EQ(fields[5], getbook_url + id);
            EXPECT_EQ(fields[6], "1");
            EXPECT_EQ(fields[7], "17");
            EXPECT_TRUE(curl(server.port, fields[5]) == bytes) << id << (logged ? " (logged)" : "");
            sent_dumps += 1 + (bytes.size() + 4095) / 4096;  // the head, then 4,096-byte chunks
        }
        // The loop serves one connection at a time: once this exchange has
        // ended, every earlier one is in the log.
        EXPECT_EQ(tcp_exchange(server.port, "GET /none HTTP/1.1\r\n\r\n"), expected_404);
        if (logged) {
            size_t received_dumps = 0, sent = 0;
            for (const Dump &dump : decode_log(read_file(library.work / "traffic.log"))) {
                received_dumps += dump.dir == 1;
                sent += dump.dir == 0;
            }
            EXPECT_EQ(received_dumps, 1 + entries.size() + 1);
            EXPECT_EQ(sent, sent_dumps + 1);
        }
        EXPECT_EQ(server.err_past_addresses(), "");
    }
}

TEST(BookshelfEndToEnd, FillersAreTheSameInTwoStartsAndHaveNoFile) {
    Library first, second;
    const std::string unknown = body_bytes(20000);
    write_file(second.work / "unknown", unknown);  // the fillers' path, relative to the working directory
    ServerProcess a(first.work.path, {"-d"});
    ServerProcess b(second.work.path, {"-d"});
    for (ServerProcess *server : {&a, &b}) {
        EXPECT_NE(server->out().find("\nLoaded 3 files in bookshelf\nExpanded to 83 files in bookshelf\n"),
                  std::string::npos);
    }

    const std::string request = "GET " + booklist_url + "INDEX=3 HTTP/1.1\r\n\r\n";
    std::string listed = tcp_exchange(a.port, request);
    EXPECT_EQ(tcp_exchange(b.port, request), listed);
    auto entries = booklist_entries(body_of(listed));
    ASSERT_EQ(entries.size(), 80u);
    for (size_t k = 0; k < entries.size(); k++) {
        const auto &fields = entries[k];
        EXPECT_EQ(fields[0].size(), 5u + 43u) << fields[0];
        EXPECT_EQ(fields[0].substr(0, 16), "None:ebook:guid-");
        EXPECT_EQ(fields[1], "Random Book " + std::to_string(k + 3));
        EXPECT_EQ(fields[2], "Anonymous");
        EXPECT_EQ(fields[3], "Zebra");
        EXPECT_EQ(fields[4], "12345");
    }

    const std::string head = expected_head_200(12345, expected_type_book);
    const std::string download = "GET " + entries[0][5] + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(tcp_exchange(a.port, download), head + expected_404);
    EXPECT_TRUE(tcp_exchange(b.port, download) == head + unknown.substr(0, 12345));
}

TEST(BookshelfEndToEnd, BookOfThreeGibibytesIsAnnouncedWhole) {
    TempDir work;
    make_dir(work / "shelf");
    std::string path = work / "shelf/big.imp";
    write_file(path, imp_bytes({"ebook:big", "Atlas", "Maps", "Large Print", "Gray", "", "Lin"}, "body"));
    ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0);  // sparse
    ServerProcess server(work.path, {});

    auto entries =
        booklist_entries(body_of(tcp_exchange(server.port, "GET " + booklist_url + "INDEX=0 HTTP/1.1\r\n\r\n")));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][4], "3221225472");

    // Read only the head, then hang up.
    int s = connect_loopback(server.port);
    std::string request = "GET " + entries[0][5] + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string received;
    char chunk[4096];
    while (received.find("\r\n\r\n") == std::string::npos && received.size() < 4096) {
        ssize_t got = read(s, chunk, sizeof chunk);
        if (got <= 0) break;
        received.append(chunk, static_cast<size_t>(got));
    }
    close(s);
    EXPECT_EQ(received.substr(0, received.find("\r\n\r\n") + 4), expected_head_200("3221225472", expected_type_book));
    // The server gave up on the gone peer and serves the next one.
    EXPECT_EQ(tcp_exchange(server.port, "GET /none HTTP/1.1\r\n\r\n"), expected_404);
}

TEST(BookshelfEndToEnd, DemoShelfIsListedAndServed) {
    // The demo working directory of this source tree, as the README's run command uses it.
    const std::filesystem::path demo = std::filesystem::path(__FILE__).parent_path().parent_path() / "demo";
    // Each book by its identifier, the first header string at byte 48.
    std::map<std::string, std::string> books_by_id;
    for (const auto &entry : std::filesystem::directory_iterator(demo / "shelf")) {
        if (entry.path().filename().string().find(".imp") == std::string::npos) continue;
        std::string book = read_file(entry.path());
        ASSERT_GT(book.size(), 48u);
        books_by_id[book.substr(48, book.find('\0', 48) - 48)] = book;
    }
    const size_t books = books_by_id.size();
    ASSERT_GT(books, 0u);
    ServerProcess server(demo.string(), {});
    EXPECT_NE(server.out().find("\nLoaded " + std::to_string(books) + " files in bookshelf\n"), std::string::npos);
    auto entries =
        booklist_entries(body_of(tcp_exchange(server.port, "GET " + booklist_url + "INDEX=0 HTTP/1.1\r\n\r\n")));
    ASSERT_EQ(entries.size(), books);
    for (const auto &fields : entries) {
        ASSERT_EQ(fields[0].substr(0, 5), "None:");
        ASSERT_EQ(books_by_id.count(fields[0].substr(5)), 1u) << fields[0];
        EXPECT_FALSE(fields[1].empty()) << "a title";
        std::string response = tcp_exchange(server.port, "GET " + fields[5] + " HTTP/1.1\r\n\r\n");
        std::string body = body_of(response);
        EXPECT_EQ(response.substr(0, response.size() - body.size()), expected_head_200(fields[4], expected_type_book))
            << fields[1];
        EXPECT_TRUE(body == books_by_id[fields[0].substr(5)]) << fields[1] << " is the book with that identifier";
    }
    EXPECT_EQ(server.err_past_addresses(), "");
}

}  // namespace

namespace {

// Waits until the console has printed the count line `times` times, for at
// most 8 s; the console then.
std::string console_after_loads(const ServerProcess &server, size_t times) {
    std::string out = server.out();
    // times counts from the start of the server, so the start-up load is the first. After a
    // timeout the caller gets whatever was printed, and its own checks fail.
    for (int waited = 0; waited < 800 && count_of(out, " files in bookshelf\n") < times; waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = server.out();
    }
    return out;
}

std::string listed(int port) { return tcp_exchange(port, "GET " + booklist_url + "INDEX=0 HTTP/1.1\r\n\r\n"); }

// At -vv a shelf read prints several lines a book, far more than the
// console's buffer holds, in one go: a console that takes them gets them all.
TEST(BookshelfEndToEnd, ALargeShelfReadAtTheMostVerboseReachesAConsoleFileWhole) {
    TempDir work;
    make_dir(work / "shelf");
    const int books = 3000;
    for (int i = 0; i < books; i++) {
        const std::string id = "ebook:b" + std::to_string(i);
        write_file(work / ("shelf/b" + std::to_string(i) + ".imp"),
                   imp_bytes({id, "Fiction", "Sub", "A Title Long Enough to Fill a Line " + std::to_string(i), "Last",
                              "Middle", "First"}));
    }
    ServerProcess server(work.path, {"-vv"});
    const std::string out = console_after_loads(server, 1);
    // Less output than the buffer holds would fit in it whole, and the test would prove nothing.
    ASSERT_GT(out.size(), console_buffer_size);
    EXPECT_EQ(out.find("console lines dropped"), std::string::npos);
    // The newline in front ties the match to the start of a line, and 3,000 books stay under the
    // table's 4,096, so none is left out.
    EXPECT_EQ(count_of(out, "\nId       : ebook:b"), static_cast<size_t>(books));
    EXPECT_NE(out.find("Loaded 3000 files in bookshelf\n"), std::string::npos);
}

// A change that comes while every descriptor is taken: the shelf keeps the
// books it had until it can be read whole, and then lists the change.
TEST(BookshelfEndToEnd, AShelfChangedWhileDescriptorsRunOutIsReadOnceTheyAreBack) {
    const std::string one = imp_bytes({"ebook:one", "c", "s", "One", "l", "m", "f"}, body_bytes(5000));
    const std::string two = imp_bytes({"ebook:two", "c", "s", "Two", "l", "m", "f"}, body_bytes(9000, 1));
    TempDir work;
    make_dir(work / "shelf");
    write_file(work / "shelf/one.imp", one);
    ServerProcess server(work.path, {}, [] {
        // The limit must hold for the server alone, as this test opens 40 sockets of its own.
        rlimit low{32, 32};
        setrlimit(RLIMIT_NOFILE, &low);
    });
    console_after_loads(server, 1);
    // Silent peers, more than descriptors are left for: the last wait in the backlog.
    std::vector<int> silent;
    // 40 peers against a limit of 32: the kernel completes a connection while it waits in the
    // backlog, so connecting succeeds even for those the server cannot accept.
    for (int i = 0; i < 40; i++) silent.push_back(connect_loopback(server.port));
    write_file(work / "shelf/two.imp", two);
    const std::string put_off = "shelf: not read again yet: out of file descriptors; trying again every second\n";
    std::string err = server.err();
    // Up to 4 s, since the shelf must first be quiet for 2 s before a read is tried.
    for (int waited = 0; waited < 400 && err.find(put_off) == std::string::npos; waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        err = server.err();
    }
    EXPECT_NE(err.find(put_off), std::string::npos) << err;
    EXPECT_EQ(count_of(server.out(), " files in bookshelf\n"), 1u) << "read with no descriptors to spare";
    // The server gets its descriptors back as it notices the closed peers, and a later try
    // succeeds.
    for (int s : silent) close(s);
    std::string out = console_after_loads(server, 2);
    EXPECT_NE(out.find("Loaded 2 files in bookshelf\n"), std::string::npos) << out;
    std::string page = listed(server.port);
    EXPECT_NE(page.find("None:ebook:one\t"), std::string::npos) << page;
    EXPECT_NE(page.find("None:ebook:two\t"), std::string::npos) << page;
    EXPECT_EQ(count_of(server.err(), put_off), 1u) << "the line is said once while the shortage lasts";
    // A reload tried without descriptors would name books it could not open.
    EXPECT_EQ(server.err().find("does not exist"), std::string::npos) << server.err();
}

TEST(BookshelfEndToEnd, FillersKeepTheirIdentifiersWhenTheShelfIsReadAgain) {
    TempDir work;
    make_dir(work / "shelf");
    ServerProcess server(work.path, {"-d"});
    std::string before = listed(server.port);
    write_imp(work / "shelf/one.imp", {"ebook:one", "c", "s", "One", "l", "m", "f"});
    // Start-up prints two count lines on a -d server, so the third belongs to the reload.
    console_after_loads(server, 3);  // the second count line of each load is the fillers'
    std::string after = listed(server.port);
    ASSERT_NE(after.find("None:ebook:one\t"), std::string::npos);
    std::vector<std::string> ids_before, ids_after;
    for (std::string *page : {&before, &after}) {
        auto &ids = page == &before ? ids_before : ids_after;
        for (size_t at = page->find("None:ebook:guid-"); at != std::string::npos;
             at = page->find("None:ebook:guid-", at + 1))
            ids.push_back(page->substr(at, 48));
    }
    // Two empty lists would be equal too. The pages hold 80 and 81 entries, under the default of
    // 99, so no filler is missing from either.
    ASSERT_FALSE(ids_before.empty());
    EXPECT_EQ(ids_before, ids_after);
}

}  // namespace
