// Nobody holds the server and nothing is lost, over socket pairs and loopback:
// writes that stop when the peer has gone, the head's deadline, accept errors,
// booklist lines that always fit and stay lines, and the start-up identifier
// checks.
#include "bookshelf/bookshelf.hpp"
#include "output/output.hpp"
#include "server/server.hpp"

#include "fixtures.hpp"
#include "pagora_config.hpp"
#include "settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using ReliabilityTest = SettingsResetTest;

std::string head_200(long long length, const char *type) {
    return "HTTP/1.1 200 OK\r\nServer: Pagora/0.2\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\n\r\n";
}

void put(char (&field)[imp_text], const std::string &text) {
    ASSERT_LT(text.size(), sizeof field);
    memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// Table entry i: the given header strings, a file name and a size.
void set_entry(int i, const std::string &id, const std::string &title, const std::string &first,
               const std::string &category, long long size, const std::string &filename = "shelf/x.imp") {
    imps[i] = Imp{};
    put(imps[i].id, id);
    put(imps[i].title, title);
    put(imps[i].first, first);
    put(imps[i].category, category);
    put(imps[i].filename, filename);
    imps[i].size = size;
}

TEST_F(ReliabilityTest, ADownloadStopsAtTheFirstFailedWriteAndTheLogEndsWithThatChunk) {
    TempDir dir;
    const size_t size = 16 << 20;
    const std::string book = body_bytes(size);
    write_file(dir / "big.imp", book);
    const std::string head = head_200(static_cast<long long>(size), "application/x-softbook");
    set_entry(0, "ebook:big", "Big", "A", "B", static_cast<long long>(size), dir / "big.imp");
    impcount = 1;
    index_identifiers();

    struct Case {
        const char *name;
        size_t taken;  // bytes the peer reads before it hangs up; 0: gone before the head
    };
    for (const Case c : {Case{"hang-up after 64 KiB", 64 << 10}, Case{"gone before the head", 0}}) {
        TrafficLogGuard traffic;
        std::string received;
        if (c.taken == 0) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            close(pair[1]);
            answer(pair[0], handle_book_request, "", "ebook:big");
            close(pair[0]);
        } else {
            auto [served, peer] = loopback_tcp_pair();
            ASSERT_EQ(fcntl(served, F_SETFL, O_NONBLOCK), 0);  // as the loop accepts it
            std::thread reader([&, peer = peer] {
                char buf[65536];
                while (received.size() < c.taken) {
                    ssize_t n = read(peer, buf, std::min(sizeof buf, c.taken - received.size()));
                    if (n <= 0) break;
                    received.append(buf, static_cast<size_t>(n));
                }
                close(peer);  // with unread bytes: a reset
            });
            answer(served, handle_book_request, "", "ebook:big");
            reader.join();
            close(served);
        }
        ASSERT_TRUE(received == (head + book).substr(0, c.taken)) << c.name;

        // The head, then chunks of the book in order up to the one whose write
        // failed: the log's exact dumps of a start of the response.
        std::vector<Dump> logged = decode_log(traffic.text());
        size_t dumps = logged.size();
        ASSERT_GE(dumps, 1u) << c.name;
        EXPECT_TRUE(logged[0].dir == 0 && logged[0].bytes == head) << c.name << ": the first dump is not the head";
        for (size_t k = 1; k < dumps; k++) {
            EXPECT_TRUE(logged[k].dir == 0 && logged[k].bytes == book.substr((k - 1) * 4096, 4096))
                << c.name << ": dump " << k << " is not the book's chunk " << k - 1;
        }
        // The peer took 64 KiB; socket buffers hold a few MiB at most.
        EXPECT_GE((dumps - 1) * 4096 + head.size(), c.taken) << c.name;
        EXPECT_LT((dumps - 1) * 4096, size / 2) << c.name << ": the log goes on past the hang-up";
        if (c.taken == 0) {
            EXPECT_EQ(dumps, 1u) << "a failed head write must skip the body";
        }
    }
}

TEST_F(ReliabilityTest, ReadQuickEndsATricklingHeadAtItsWholeHeadLimit) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string head = "GET http://nowhere.example/ HTTP/1.1\r\nX-Trickle: " + std::string(200, 't');
    size_t trickled = 0;
    std::thread peer([&] {
        // One byte each 20 ms, far within the per-wait limit; ends when the
        // reading side has closed.
        for (; trickled < head.size(); trickled++) {
            if (send(pair[1], head.data() + trickled, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    char buf[request_max + 1];
    int count = read_quick(pair[0], buf, request_max, 1000, 300);
    close(pair[0]);
    peer.join();
    close(pair[1]);
    ASSERT_GT(count, 0);
    EXPECT_LT(static_cast<size_t>(count), head.size()) << "read on past the head limit until the peer stopped";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), head.substr(0, static_cast<size_t>(count)));
}

TEST_F(ReliabilityTest, AcceptWaitsOutRunningOutOfDescriptorsAndStopsOnOtherErrors) {
    int port = 0;
    int ls = listen_loopback(&port);
    ASSERT_GE(ls, 0);
    int client = connect_loopback(port);  // waits in the backlog

    // Every descriptor taken, so that accept fails with EMFILE until the peer
    // thread gives one back.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    int fill_error = 0;

    std::string received;
    std::atomic<bool> running{false}, freed{false};
    std::thread peer([&] {
        running = true;
        std::this_thread::sleep_for(300ms);  // accept has failed a few times meanwhile
        if (!filler.empty()) {
            close(filler.back());
            filler.pop_back();
        }
        const char request[] = "GET http://nowhere.example/ HTTP/1.1\r\n\r\n";
        if (write(client, request, sizeof request - 1) > 0) received = read_to_eof(client);
        // An error that no pause mends: the loop must end and say why.
        shutdown(ls, SHUT_RD);
        // An ending thread may need a descriptor too.
        while (!freed) std::this_thread::sleep_for(1ms);
    });
    // Running before the descriptors run out: a starting thread may need one.
    while (!running) std::this_thread::sleep_for(1ms);
    std::string err = capture_stderr([&] {
        for (int fd; filler.size() < 256 && (fd = dup(0)) >= 0;) filler.push_back(fd);
        fill_error = errno;
        // The loop's own three: its epoll set, its signal descriptor and its shelf watch.
        for (int i = 0; i < 3 && !filler.empty(); i++) {
            close(filler.back());
            filler.pop_back();
        }
        serve_connections(ls);
        for (int fd : filler) close(fd);
        freed = true;
    });
    peer.join();
    setrlimit(RLIMIT_NOFILE, &saved);
    close(client);
    close(ls);
    ASSERT_EQ(fill_error, EMFILE) << "descriptors were left";
    EXPECT_EQ(received, response_404);
    EXPECT_EQ(err, "accept: Invalid argument\n");
}

// The booklist response for the whole table, asked for on host.
std::string booklist_response(const std::string &host = READER_BOOKSHELF_HOST) {
    const std::string target = "http://" + host + "/bookshelf/default.asp?";
    return serve_over_socketpair(
        "", [&](int s) { answer(s, handle_booklist_request, target.c_str(), "INDEX=0&REQUEST=99"); });
}

std::string line_of(const std::string &id, const std::string &title, const std::string &first,
                    const std::string &category, long long size) {
    return "None:" + id + "\t" + title + "\t" + first + "\t" + category + "\t" + std::to_string(size) +
           "\thttp://" READER_BOOKSHELF_HOST "/bookshelf/getbook?" + id + "\t1\t17\r\n";
}

std::string response_of(const std::vector<std::string> &lines) {
    std::string page = "1\r\n";
    for (const std::string &l : lines) page += l;
    page += "\r\n\r\n";
    return head_200(static_cast<long long>(page.size()), "text/x-booklist") + page;
}

TEST_F(ReliabilityTest, ALongBooklistLineIsCutInItsDisplayFieldsAndTheListGoesOn) {
    const std::string host = READER_BOOKSHELF_HOST;
    // The line without title, first and category, for this host and size.
    auto fixed = [&](size_t id, long long size) {
        return 5 + 2 * id + 5 + std::to_string(size).size() + 7 + host.size() + 19 + 7;
    };
    const size_t room = 1023;
    struct Case {
        const char *name;
        size_t id, title, first, category;
        long long size;
        size_t title_kept, first_kept, category_kept;  // what the line keeps of each
    };
    const long long longest = 9223372036854775807LL;
    const size_t f208 = fixed(208, 3221225472LL), f255 = fixed(255, longest);
    const Case cases[] = {
        // The reported shelf: only the category is cut.
        {"208, 250, 255, 250", 208, 250, 255, 250, 3221225472LL, 250, 255, room - f208 - 250 - 255},
        // Every string at its limit, the longest size: category gone, first cut.
        {"all at 255", 255, 255, 255, 255, longest, 255, room - f255 - 255, 0},
        {"exactly the line area", 255, 200, 100, room - f255 - 300, longest, 200, 100, room - f255 - 300},
        {"one byte over", 255, 200, 100, room - f255 - 299, longest, 200, 100, room - f255 - 300},
    };
    for (const Case &c : cases) {
        ASSERT_LE(c.category_kept, c.category) << c.name;
        const std::string id = "ebook:" + std::string(c.id - 6, 'i');
        const std::string title(c.title, 't'), first(c.first, 'f'), category(c.category, 'c');
        set_entry(0, "ebook:before", "Before", "A", "B", 1);
        set_entry(1, id, title, first, category, c.size);
        set_entry(2, "ebook:after", "After", "A", "B", 2);
        impcount = 3;
        lay_out_booklist();
        const std::string cut = line_of(id, title.substr(0, c.title_kept), first.substr(0, c.first_kept),
                                        category.substr(0, c.category_kept), c.size);
        EXPECT_LE(cut.size(), room) << c.name;
        EXPECT_EQ(booklist_response(), response_of({line_of("ebook:before", "Before", "A", "B", 1), cut,
                                                    line_of("ebook:after", "After", "A", "B", 2)}))
            << "case: " << c.name;
    }
}

// The download URLs carry the host a booklist was asked for on, and the cut
// counts its length: a line that fits for one host is cut for a longer one.
TEST_F(ReliabilityTest, TheCutOfABooklistLineCountsTheHostItWasAskedForOn) {
    const std::string category(200, 'c');
    set_entry(0, "ebook:" + std::string(94, 'i'), std::string(255, 't'), std::string(255, 'f'), category, 7);
    impcount = 1;
    lay_out_booklist();
    for (const std::string &host : {std::string("h"), std::string(READER_BOOKSHELF_HOST), std::string(200, 'h'),
                                    std::string(253, 'h') + ":65535"}) {
        EXPECT_EQ(booklist_response(host), response_of({booklist_line(imps[0], host)})) << "host of " << host.size();
    }
    EXPECT_NE(booklist_line(imps[0], "h").find("\t" + category + "\t"), std::string::npos) << "whole for a short host";
    EXPECT_EQ(booklist_line(imps[0], std::string(200, 'h')).find("\t" + category + "\t"), std::string::npos)
        << "cut for a long one";
}

TEST_F(ReliabilityTest, TabCrAndLfInHeaderStringsAreSentAsSpacesInTheBooklistOnly) {
    struct Field {
        const char *name;
        int which;  // 0 id, 1 title, 2 first, 3 category
    };
    for (const Field field : {Field{"id", 0}, Field{"title", 1}, Field{"first", 2}, Field{"category", 3}}) {
        for (char control : {'\t', '\r', '\n'}) {
            std::string plain[4] = {"ebook:odd", "Odd Title", "Ann", "Fiction"};
            std::string raw[4] = {plain[0], plain[1], plain[2], plain[3]};
            raw[field.which].insert(3, 1, control);
            raw[field.which] += control;
            std::string sent[4] = {plain[0], plain[1], plain[2], plain[3]};
            sent[field.which] = raw[field.which];
            for (char &ch : sent[field.which]) {
                if (ch == control) ch = ' ';
            }
            set_entry(0, raw[0], raw[1], raw[2], raw[3], 10);
            set_entry(1, "ebook:next", "Next", "B", "C", 20);
            impcount = 2;
            lay_out_booklist();
            EXPECT_EQ(booklist_response(), response_of({line_of(sent[0], sent[1], sent[2], sent[3], 10),
                                                        line_of("ebook:next", "Next", "B", "C", 20)}))
                << "field " << field.name << ", byte " << static_cast<int>(control);
            EXPECT_EQ(std::string(imps[0].id), raw[0]) << "the table keeps the bytes as read";
        }
    }
}

TEST_F(ReliabilityTest, StartUpNamesIdentifiersThatCannotBeDownloaded) {
    TempDir work;
    make_dir(work / "shelf");
    struct Book {
        const char *file;
        std::string id;
    };
    const Book books[] = {
        {"a.imp", "ebook:twin"},
        {"b.imp", "ebook:twin"},
        {"c.imp", "ebook:has space"},
        {"d.imp", "ebook:tab\there"},
        {"e.imp", "ebook:del\x7f"},
        {"f.imp", "ebook:fine"},
        {"g.imp", ""},
        {"h.imp", ""},
        {"i.imp", "ebook:twin"},
    };
    for (const Book &b : books)
        write_imp(work / ("shelf/" + std::string(b.file)), {b.id, "C", "S", "T", "L", "M", "F"});
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    std::string out;
    std::string err = capture_stderr([&] { out = capture_stdout([] { load_directory("shelf"); }); });
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(impcount, 9);
    EXPECT_EQ(out, "Loaded 9 files in bookshelf\n");

    // The system lists the files in its own order: the first twin loaded wins.
    std::string first_twin, expected;
    for (int i = 0; i < impcount; i++) {
        std::string id = imps[i].id, file = imps[i].filename;
        if (id == "ebook:twin") {
            if (first_twin.empty()) {
                first_twin = file;
            } else {
                expected += file + ": identifier \"ebook:twin\" is already used by " + first_twin +
                            "; only the first can be downloaded\n";
            }
        }
        if (id == "ebook:has space" || id == "ebook:tab\there" || id == "ebook:del\x7f") {
            expected += file + ": identifier \"" + id +
                        "\" contains a blank or control character; the reader cannot request it\n";
        }
    }
    EXPECT_EQ(err, expected);
}

TEST_F(ReliabilityTest, AFullShelfOfOneIdentifierNamesTheFirstBookInEveryLine) {
    const int books = imp_capacity - dummy_books;
    for (int i = 0; i < books; i++) {
        // Every third book shares one identifier; the others are all different.
        set_entry(i, i % 3 == 1 ? "ebook:same" : "ebook:" + std::to_string(i), "T", "F", "C", 1,
                  "shelf/" + std::to_string(i) + ".imp");
    }
    impcount = books;
    index_identifiers();
    std::string err = capture_stderr([&] { check_identifiers(books); });
    std::string expected;
    for (int i = 4; i < books; i += 3) {
        expected +=
            "shelf/" + std::to_string(i) +
            ".imp: identifier \"ebook:same\" is already used by shelf/1.imp; only the first can be downloaded\n";
    }
    EXPECT_EQ(err, expected);
}

}  // namespace
