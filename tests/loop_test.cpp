#include "output/output.hpp"
#include "server/server.hpp"

#include "bookshelf/bookshelf.hpp"

#include "pagora/pagora.hpp"
#include "settings.hpp"
#include "pagora_config.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using LoopTest = SettingsResetTest;

// Feeds the pieces to a connection served alone, with a pause before each,
// then closes the peer's side when close_after is set. What the connection
// read is the received dump of the traffic log; took is the time until the
// peer had its whole answer.
struct ReadResult {
    std::string bytes;
    std::chrono::milliseconds took;
};
ReadResult read_pieces(const std::vector<std::string> &pieces, bool close_after) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto started = std::chrono::steady_clock::now();
    std::thread peer([&] {
        for (const std::string &piece : pieces) {
            std::this_thread::sleep_for(20ms);
            // What comes after an answer may find the connection closed.
            send(pair[1], piece.data(), piece.size(), MSG_NOSIGNAL);
        }
        if (close_after) shutdown(pair[1], SHUT_WR);
    });
    auto answered = started;
    std::thread reader([&] {
        read_to_eof(pair[1]);
        answered = std::chrono::steady_clock::now();
    });
    TrafficLogGuard traffic;
    serve_alone(pair[0]);
    close(pair[0]);
    peer.join();
    reader.join();
    close(pair[1]);
    std::vector<Dump> dumps = decode_log(traffic.text());
    EXPECT_FALSE(dumps.empty());
    std::string bytes = dumps.empty() ? "" : dumps[0].bytes;
    return {bytes, std::chrono::duration_cast<std::chrono::milliseconds>(answered - started)};
}

TEST_F(LoopTest, TheHeadIsReadToItsBlankLineItsLimitOrTheEndOfAWait) {
    using namespace std::string_literals;
    const std::string big(request_max + 500, 'x');
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        bool close_after;
        int wait_ms;  // request_wait_ms
        std::string read;
        std::chrono::milliseconds at_least, below;
    };
    const Case cases[] = {
        {"a head split over several writes stops at its blank line",
         {"GET http://a/ HT", "TP/1.1\r\nHost: a\r", "\n\r", "\n", "body"},
         false,
         1000,
         "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n",
         0ms,
         900ms},
        {"an LF-only head is answered when the peer half-closes",
         {"GET http://a/ HTTP/1.0\n\n"},
         true,
         1000,
         "GET http://a/ HTTP/1.0\n\n",
         0ms,
         900ms},
        {"an LF-only head waits out the wait when the peer stays open",
         {"GET http://a/ HTTP/1.0\n\n"},
         false,
         200,
         "GET http://a/ HTTP/1.0\n\n",
         200ms,
         2000ms},
        {"a head over the buffer stops at request_max", {big}, false, 1000, std::string(request_max, 'x'), 0ms, 900ms},
        {"the blank line counts only before a NUL",
         {"GET /\0\r\n\r\n"s, "more"},
         true,
         1000,
         "GET /\0\r\n\r\nmore"s,
         0ms,
         900ms},
        {"a silent peer is answered when the wait is over", {}, false, 100, "", 100ms, 2000ms},
        {"a peer that closes without sending is answered at once", {}, true, 1000, "", 0ms, 900ms},
    };
    for (const Case &c : cases) {
        request_wait_ms = c.wait_ms;
        ReadResult r = read_pieces(c.pieces, c.close_after);
        EXPECT_EQ(r.bytes, c.read) << c.name;
        EXPECT_GE(r.took + 5ms, c.at_least) << c.name;  // the clock counts whole milliseconds
        EXPECT_LT(r.took, c.below) << c.name;
    }
}

// Serves one request as the loop does and returns the console and response.
struct Served {
    std::string console, response;
};
Served serve(std::string_view request, int level) {
    verbose = level;
    Served s;
    s.console = capture_stdout([&] { s.response = serve_over_socketpair(request, serve_alone); });
    return s;
}

TEST_F(LoopTest, UnroutedRequestsGetThe404WithTheirConsoleLines) {
    struct Case {
        const char *name;
        std::string request;
        std::string console;  // at -v
    };
    const Case cases[] = {
        {"origin-form target", "GET /bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n",
         "GET /bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n\n"
         "GET /bookshelf/default.asp?INDEX=0\n"
         "GET /bookshelf/default.asp?INDEX=0 NOT FOUND:\n"
         "\tHTTP/1.1 404 Not Found\n"},
        {"unknown host", "GET http://elsewhere.example/ HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET http://elsewhere.example/ HTTP/1.1\r\nHost: x\r\n\r\n\n"
         "GET http://elsewhere.example/\n"
         "GET http://elsewhere.example/ NOT FOUND:\n"
         "\tHTTP/1.1 404 Not Found\n"},
        {"text ends right after GET", "GET",
         "GET\n"
         "GET \n"
         "GET NOT FOUND:\n"
         "\tHTTP/1.1 404 Not Found\n"},
        {"POST followed by TAB", "POST\thttp://" READER_BOOKSHELF_HOST "/content/a HTTP/1.1\r\n\r\n",
         "POST\thttp://" READER_BOOKSHELF_HOST "/content/a HTTP/1.1\r\n\r\n\n"
         "POST \n"
         "POST NOT FOUND:\n"
         "\tHTTP/1.1 404 Not Found\n"},
        {"lower-case method", "get http://" READER_BOOKSHELF_HOST "/content/a HTTP/1.1\r\nHost: b\r\n\r\n",
         "get http://" READER_BOOKSHELF_HOST "/content/a HTTP/1.1\r\nHost: b\r\n\r\n\n"
         "get http://" READER_BOOKSHELF_HOST "/content/a HTTP/1.1\n"
         "\tHTTP/1.1 404 Not Found\n"},
        {"nothing sent", "",
         "\n"
         "\n"
         "\tHTTP/1.1 404 Not Found\n"},
        {"text before the method word", "xxGET  /a\tHTTP/1.1\r\n\r\n",
         "xxGET  /a\tHTTP/1.1\r\n\r\n\n"
         "GET /a\n"
         "xxGET  /a NOT FOUND:\n"
         "\tHTTP/1.1 404 Not Found\n"},
    };
    for (const Case &c : cases) {
        Served s = serve(c.request, 1);
        EXPECT_EQ(s.response, expected_404) << "case: " << c.name;
        EXPECT_EQ(s.console, c.console) << "case: " << c.name;
    }
}

TEST_F(LoopTest, VerbosityTwoPrintsTheTextTwiceAndEndsTheSession) {
    Served s = serve("GET /x HTTP/1.1\r\n\r\n", 2);
    EXPECT_EQ(s.console, expected_console_vv_of_get_x);
    EXPECT_EQ(serve("GET /x HTTP/1.1\r\n\r\n", 0).console, "");
}

TEST_F(LoopTest, ARouteTakesItsPathRightAfterAnyHostOrTheOneItsVariableSets) {
    struct Case {
        const char *bookshelf;  // PAGORA_BOOKSHELF_HOST, nullptr when unset
        std::string target;
        const char *label;  // nullptr: no route
    };
    const Case cases[] = {
        {nullptr, "http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?INDEX=0", "BOOKLIST:\n"},
        {nullptr, "http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?ebook:x", "BOOK_REQUEST:\n"},
        {nullptr, "http://" READER_DIRECTORY_HOST "/directory/default.asp", "STORE:\n"},
        {nullptr, "http://" READER_BOOKSHELF_HOST "/authenticate/default.asp?x=1", "STORE2:\n"},
        {nullptr, "http://" READER_BOOKSHELF_HOST "/content/a.html", "CONTENT:\n"},
        {nullptr, "http://10.0.0.7:9090/bookshelf/default.asp?INDEX=0", "BOOKLIST:\n"},
        {nullptr, "http://any-host/directory/default.asp", "STORE:\n"},
        // Only at the start of the target, right after a host name.
        {nullptr, "http://other.example/?u=http://" READER_BOOKSHELF_HOST "/content/a.html", nullptr},
        {nullptr, "xhttp://h/content/a.html", nullptr},
        {nullptr, "http://bad_host/content/a.html", nullptr},
        {nullptr, "http://h/contents/a.html", nullptr},
        {nullptr, "http:///content/a.html", nullptr},
        // A set variable keeps its own routes to its name; the other's stay open.
        {"books.lan", "http://books.lan/content/a.html", "CONTENT:\n"},
        {"books.lan", "http://other.lan/content/a.html", nullptr},
        {"books.lan", "http://other.lan/directory/default.asp", "STORE:\n"},
    };
    for (const Case &c : cases) {
        bookshelf_host = c.bookshelf;
        Served s = serve("GET " + c.target + " HTTP/1.1\r\n\r\n", 1);
        std::string expected_start = "GET " + c.target + " HTTP/1.1\r\n\r\n\nGET " + c.target + "\n" +
                                     (c.label ? c.label : "GET " + c.target + " NOT FOUND:\n");
        EXPECT_EQ(s.console.substr(0, expected_start.size()), expected_start) << "target: " << c.target;
        if (c.label) {
            EXPECT_EQ(s.console.find("NOT FOUND:"), std::string::npos) << "target: " << c.target;
        } else {
            EXPECT_EQ(s.response, expected_404) << "target: " << c.target;
        }
    }
}

// A close with bytes unread resets the connection, and the kernel drops what
// of the answer is still queued: the answer must arrive whole all the same.
TEST_F(LoopTest, AnAnswerArrivesWholeWhenThePeerSentMoreThanWasRead) {
    TempDir dir;
    const std::string book = imp_bytes({"ebook:big", "c", "s", "t", "l", "m", "f"}, body_bytes(4 << 20));
    write_file(dir / "big.imp", book);
    load_imp_properties((dir / "big.imp").c_str(), &imps[0]);
    impcount = 1;
    index_identifiers();
    const std::string target = "http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?ebook:big";
    const std::string head = "GET " + target + " HTTP/1.1\r\n\r\n";
    struct Case {
        const char *name;
        std::string sent;
    };
    const Case cases[] = {
        {"the rest of a head over request_max",
         "GET " + target + " HTTP/1.1\r\nX-Pad: " + std::string(3 * request_max, 'p') + "\r\n\r\n"},
        {"a body after the head", head + std::string(3000, 'b')},
    };
    for (const Case &c : cases) {
        auto [served, peer] = loopback_tcp_pair();
        ASSERT_EQ(fcntl(served, F_SETFL, O_NONBLOCK), 0);  // as the loop accepts it
        ASSERT_EQ(write(peer, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        // The peer reads to the end a little at a time, as a reader does, so
        // that the end of the answer is still queued when the server is done.
        std::string received;
        std::thread reader([&, peer = peer] {
            char chunk[4096];
            for (ssize_t n; (n = recv(peer, chunk, sizeof chunk, 0)) > 0;)
                received.append(chunk, static_cast<size_t>(n));
            close(peer);
        });
        serve_alone(served);
        close(served);
        reader.join();
        EXPECT_TRUE(received == expected_head_200(static_cast<long long>(book.size()), expected_type_book) + book)
            << c.name << ": " << received.size() << " bytes";
    }
}

// A lingering peer whose bytes keep coming is read a turn at a time: the loop
// gets back to the others between the turns, and the answer is kept whole.
TEST_F(LoopTest, ALingeringPeerIsDrainedATurnAtATime) {
    constexpr int turn_at_most = 64 * 1024;
    auto [served, peer] = loopback_tcp_pair();
    int large = 4 << 20;  // as much as the system allows
    setsockopt(served, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    const std::string head = "GET http://a/ HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(peer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Then as much as the buffers take, the peer never waiting.
    ASSERT_EQ(fcntl(peer, F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(65536, 'b');
    for (int i = 0; i < 64 && send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; i++) {
    }
    ASSERT_EQ(fcntl(peer, F_SETFL, 0), 0);
    int queued = 0;
    ioctl(served, FIONREAD, &queued);
    ASSERT_GT(queued, static_cast<int>(head.size()) + 4 * turn_at_most) << "the buffers took too little to tell";
    ASSERT_EQ(fcntl(served, F_SETFL, O_NONBLOCK), 0);  // as the loop accepts it
    Connection c;
    connection_start(c, served, nullptr);
    int turns = 0;
    for (int unread = queued; unread > 0 && turns < 1000; turns++) {
        connection_run(c, now_ms());
        ASSERT_EQ(c.phase, Phase::lingering);
        int before = unread;
        ioctl(served, FIONREAD, &unread);
        // What still comes from the peer's side only makes the drop smaller.
        if (turns > 0) {
            EXPECT_LE(before - unread, turn_at_most) << "turn " << turns;
        }
    }
    EXPECT_GT(turns, 4);
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(read_to_eof(peer), expected_404);
    for (int i = 0; i < 100 && c.phase != Phase::free; i++) connection_run(c, now_ms());
    EXPECT_EQ(c.phase, Phase::free) << "the peer's close ends the linger";
    close(peer);
}

TEST_F(LoopTest, GetInsideAPostHeadIsTakenFromThatGet) {
    Served s = serve("POST /form HTTP/1.1\r\nX-Note: GET http://" READER_BOOKSHELF_HOST "/content/a.html\r\n\r\n", 1);
    EXPECT_NE(s.console.find("\nGET http://" READER_BOOKSHELF_HOST "/content/a.html\nCONTENT:\n"), std::string::npos)
        << s.console;
}

TEST_F(LoopTest, ATricklingHeadIsEndedAtItsWholeHeadLimit) {
    request_wait_ms = 1000;
    request_head_ms = 300;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string head = "GET http://nowhere.example/ HTTP/1.1\r\nX-Trickle: " + std::string(200, 't');
    std::atomic<bool> served{false};
    std::thread peer([&] {
        // One byte each 20 ms, far within the per-wait limit; ends once the
        // head is answered.
        for (size_t i = 0; i < head.size() && !served; i++) {
            if (send(pair[1], head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    TrafficLogGuard traffic;
    serve_alone(pair[0]);
    served = true;
    close(pair[0]);
    peer.join();
    close(pair[1]);
    std::vector<Dump> dumps = decode_log(traffic.text());
    ASSERT_FALSE(dumps.empty());
    const std::string &read = dumps[0].bytes;
    ASSERT_GT(read.size(), 0u);
    EXPECT_LT(read.size(), head.size()) << "read on past the head limit until the peer stopped";
    EXPECT_EQ(read, head.substr(0, read.size()));
}

// Each limit on a peer, lowered as tests may, ends the wait it limits, and
// the peer gets what it gets at the real figure (which the slow end-to-end
// tests check): a silent peer and a trickling head the 404 after what came, a
// reader that takes nothing a start of its answer and a reset.
TEST_F(LoopTest, EachLimitOnAPeerEndsTheWaitItLimits) {
    TempDir dir;
    const std::string book = imp_bytes({"ebook:big", "c", "s", "t", "l", "m", "f"}, body_bytes(16 << 20));
    write_file(dir / "big.imp", book);
    load_imp_properties((dir / "big.imp").c_str(), &imps[0]);
    impcount = 1;
    index_identifiers();
    request_wait_ms = 200;
    request_head_ms = 500;
    send_stall_ms = 300;
    struct Case {
        const char *name;
        std::string sent;  // at once
        bool trickle;      // then a byte every 50 ms
        bool reads;        // the peer reads its answer
        std::chrono::milliseconds at_least;
        std::string answer_start;
    };
    const Case cases[] = {
        {"a silent peer: the wait for bytes", "", false, true, 200ms, expected_404},
        {"a trickling head: the whole head's time", "GET http://nowhere.example/ HTTP/1.1\r\nX: ", true, true, 500ms,
         expected_404},
        {"a reader that takes nothing: the stall",
         "GET http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?ebook:big\r\n\r\n", false, false, 300ms,
         std::string(expected_status_200) + "\r\n"},
    };
    for (const Case &c : cases) {
        auto [served, peer] = loopback_tcp_pair();
        ASSERT_EQ(fcntl(served, F_SETFL, O_NONBLOCK), 0);  // as the loop accepts it
        int small = 16384;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(write(peer, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        std::atomic<bool> served_all{false};
        std::thread trickler([&, peer = peer] {
            for (int i = 0; c.trickle && i < 100 && !served_all; i++) {
                send(peer, "x", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(50ms);
            }
        });
        auto started = std::chrono::steady_clock::now();
        serve_alone(served);
        auto took = std::chrono::steady_clock::now() - started;
        served_all = true;
        trickler.join();
        close(served);
        std::string received;
        char chunk[65536];
        for (ssize_t n; (n = recv(peer, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<size_t>(n));
        close(peer);
        EXPECT_GE(took + 5ms, c.at_least) << c.name;  // the clock counts whole milliseconds
        EXPECT_LT(took, c.at_least + 1500ms) << c.name;
        EXPECT_EQ(received.substr(0, c.answer_start.size()), c.answer_start) << c.name;
        if (c.reads) {
            EXPECT_EQ(received, expected_404) << c.name;
        } else {
            EXPECT_LT(received.size(), book.size()) << c.name << ": the stalled reader got all of it";
        }
    }
}

TEST_F(LoopTest, AcceptWaitsOutRunningOutOfDescriptorsAndStopsOnOtherErrors) {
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
        // The loop's own four: its epoll set, its signal descriptor, its shelf
        // watch and the one it keeps in hand for a peer.
        for (int i = 0; i < 4 && !filler.empty(); i++) {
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
    EXPECT_EQ(received, expected_404);
    EXPECT_EQ(err, "accept: Invalid argument\n");
}

// True when the booklist page lists these identifiers and no others.
bool lists_exactly(const std::string &page, const std::vector<std::string> &ids) {
    size_t entries = 0;
    for (size_t at = page.find("None:"); at != std::string::npos; at = page.find("None:", at + 1)) entries++;
    for (const std::string &id : ids) {
        if (page.find("None:" + id + "\t") == std::string::npos) return false;
    }
    return entries == ids.size() && page.starts_with(std::string(expected_status_200));
}

// A change of the shelf, which holds one.imp at the start when shelf_at_start
// is set, and the identifiers listed after it.
struct ShelfChange {
    const char *name;
    bool shelf_at_start;
    std::function<void()> change;
    std::vector<std::string> ids;
};

// The changes that every way of noticing them sees alike: the book one.imp
// removed, and a shelf that appears whole with it.
std::vector<ShelfChange> removal_and_appearance(const std::string &one) {
    return {{"a book removed", true, [] { std::filesystem::remove("shelf/one.imp"); }, {}},
            {"a shelf that appears after the start",
             false,
             [one] {
                 make_dir("shelf.new");
                 write_file("shelf.new/one.imp", one);
                 std::filesystem::rename("shelf.new", "shelf");
             },
             {"ebook:one"}}};
}

// Books copied into the shelf, renamed over others or removed are served once
// the shelf has been quiet for shelf_quiet_ms; a long copy is read once, at its
// end. The loop runs in this process, in a working directory of each case.
TEST_F(LoopTest, TheShelfIsReadAgainOnceItIsQuietAfterAChange) {
    shelf_quiet_ms = 300;
    const std::string one = imp_bytes({"ebook:one", "c", "s", "One", "l", "m", "f"}, body_bytes(5000));
    const std::string two = imp_bytes({"ebook:two", "c", "s", "Two", "l", "m", "f"}, body_bytes(9000, 1));
    std::vector<ShelfChange> cases = {
        {"a book copied in", true, [&] { write_file("shelf/two.imp", two); }, {"ebook:one", "ebook:two"}},
        {"a long copy, in pieces for twice the quiet time",
         true,
         [&] {
             for (size_t at = 0; at < two.size(); at += two.size() / 6 + 1) {
                 std::string sofar = read_file("shelf/two.imp");
                 write_file("shelf/two.imp", sofar + two.substr(at, two.size() / 6 + 1));
                 std::this_thread::sleep_for(100ms);
             }
         },
         {"ebook:one", "ebook:two"}},
        {"a new copy renamed over the old one",
         true,
         [&] {
             write_file("shelf/one.imp.part", two);
             std::filesystem::rename("shelf/one.imp.part", "shelf/one.imp");
         },
         {"ebook:two"}},
    };
    for (const ShelfChange &c : removal_and_appearance(one)) cases.push_back(c);
    const std::string home = std::filesystem::current_path();
    for (const ShelfChange &c : cases) {
        TempDir work;
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        if (c.shelf_at_start) {
            make_dir("shelf");
            write_file("shelf/one.imp", one);
        }
        int port = 0;
        int ls = listen_loopback(&port);
        ASSERT_GE(ls, 0);
        std::string page, err, book;
        const int loads_before = shelf_loads + 1;
        std::string out = capture_stdout([&] {
            err = capture_stderr([&] {
                load_directory(shelf_dir);
                std::thread loop([ls] { serve_connections(ls); });
                const std::string booklist =
                    "GET http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n";
                page = tcp_exchange(port, booklist);  // answered once the loop watches the shelf
                c.change();
                // Listed once the quiet time after the last change is over.
                for (int tries = 0; tries < 100 && !lists_exactly(page, c.ids); tries++) {
                    std::this_thread::sleep_for(50ms);
                    page = tcp_exchange(port, booklist);
                }
                if (!c.ids.empty())
                    book = tcp_exchange(port, "GET http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?" + c.ids.back() +
                                                  " HTTP/1.1\r\n\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * shelf_quiet_ms));  // no second read follows
                shutdown(ls, SHUT_RD);                                                       // ends the loop
                loop.join();
            });
        });
        close(ls);
        ASSERT_EQ(chdir(home.c_str()), 0);
        EXPECT_TRUE(lists_exactly(page, c.ids)) << c.name << ": " << page;
        EXPECT_EQ(shelf_loads - loads_before, 1) << c.name << ": " << out;
        EXPECT_NE(out.find("Loaded " + std::to_string(c.ids.size()) + " files in bookshelf\n"), std::string::npos)
            << c.name << ": " << out;
        if (!c.ids.empty()) {
            const std::string &expected = c.ids.back() == "ebook:two" ? two : one;
            EXPECT_TRUE(book == expected_response_200(expected_type_book, expected))
                << c.name << ": the book did not arrive whole";
        }
        EXPECT_EQ(err, "accept: Invalid argument\n") << c.name << ": a partial copy was seen";
    }
}

// What the loop printed while during(port) ran, the loop serving in this
// process from the working directory, with the shelf read first.
struct Printed {
    std::string out, err;
};
Printed while_serving(const std::function<void(int)> &during) {
    int port = 0;
    int ls = listen_loopback(&port);
    EXPECT_GE(ls, 0);
    Printed printed;
    printed.out = capture_stdout([&] {
        printed.err = capture_stderr([&] {
            load_directory(shelf_dir);
            std::thread loop([ls] { serve_connections(ls); });
            during(port);
            shutdown(ls, SHUT_RD);  // ends the loop
            loop.join();
        });
    });
    close(ls);
    return printed;
}

std::string booklist_on(int port) {
    return tcp_exchange(port, "GET http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n");
}

// Runs in a temporary working directory, the test's own put back afterwards.
struct InWorkDir {
    TempDir work;
    std::string home = std::filesystem::current_path();
    InWorkDir() { EXPECT_EQ(chdir(work.path.c_str()), 0); }
    ~InWorkDir() { EXPECT_EQ(chdir(home.c_str()), 0); }
};

// A file written on and on beside the shelf's books, as a log or a download
// in progress is, never keeps a new book off the booklist: it is listed at
// most shelf_wait_max_ms after the first change of a series, while the
// writing goes on; a polled shelf lists it after a look.
TEST_F(LoopTest, ANewBookIsListedWhileAFileIsWrittenOnAndOn) {
    shelf_quiet_ms = 400;
    shelf_wait_max_ms = 1000;
    const std::string one = imp_bytes({"ebook:one", "c", "s", "One", "l", "m", "f"});
    const std::string two = imp_bytes({"ebook:two", "c", "s", "Two", "l", "m", "f"});
    struct Case {
        const char *name;
        const char *written;  // the file appended to every 300 ms, longer than the quiet time
        int watch_error;      // the shelf's watch fails with this, so it is polled
    };
    const Case cases[] = {
        {"a log beside the books", "shelf/notes.txt", 0},
        {"a download in progress", "shelf/novel.imp.part", 0},
        {"a download in progress on a polled shelf", "shelf/novel.imp.part", ENOSPC},
    };
    for (const Case &c : cases) {
        shelf_watch_error = c.watch_error;
        shelf_poll_ms = 500;
        InWorkDir dir;
        make_dir("shelf");
        write_file("shelf/one.imp", one);
        bool listed = false;
        int appends_left = 40;  // 12 s of writing at the most
        Printed printed = while_serving([&](int port) {
            std::atomic<bool> stop{false};
            std::atomic<int> left{appends_left};
            std::thread writer([&] {
                for (std::string sofar; left > 0 && !stop; left--) {
                    sofar += "another line\n";
                    write_file(c.written, sofar);
                    std::this_thread::sleep_for(300ms);
                }
            });
            std::this_thread::sleep_for(600ms);  // a series of changes has begun
            write_file("shelf/two.imp", two);
            while (left > 0 && !listed) {
                listed = lists_exactly(booklist_on(port), {"ebook:one", "ebook:two"});
                std::this_thread::sleep_for(50ms);
            }
            appends_left = left;
            stop = true;
            writer.join();
        });
        EXPECT_TRUE(listed) << c.name << ": not listed while the file was written: " << printed.out;
        EXPECT_GT(appends_left, 0) << c.name;
        if (c.watch_error != 0) {
            EXPECT_TRUE(printed.err.starts_with("shelf: checked for new and changed books every 500 ms, because "))
                << c.name << ": " << printed.err;
        } else if (std::string_view(c.written).ends_with(".txt")) {
            EXPECT_EQ(printed.err, "accept: Invalid argument\n") << c.name;
        }
    }
}

// Where the shelf cannot be watched, one line says so and why, and the shelf
// is looked at every shelf_poll_ms: a change of names, sizes or times of
// change is read once, and a shelf that does not change is not read again.
TEST_F(LoopTest, AShelfThatCannotBeWatchedIsLookedAtEveryPollPeriod) {
    shelf_watch_error = ENOSPC;
    shelf_poll_ms = 300;
    const std::string one = imp_bytes({"ebook:one", "c", "s", "One", "l", "m", "f"}, body_bytes(5000));
    // The same length as one: only its times of change tell it from one.
    const std::string two = imp_bytes({"ebook:two", "c", "s", "Two", "l", "m", "f"}, body_bytes(5000, 1));
    ASSERT_EQ(one.size(), two.size());
    std::vector<ShelfChange> cases = {
        {"a book moved in",
         true,
         [&] {
             write_file("two.imp", two);
             std::filesystem::rename("two.imp", "shelf/two.imp");
         },
         {"ebook:one", "ebook:two"}},
        {"a book rewritten in place at the same length",
         true,
         [&] { write_file("shelf/one.imp", two); },
         {"ebook:two"}},
        {"a new copy renamed over the old one",
         true,
         [&] {
             write_file("one.imp.new", two);
             std::filesystem::rename("one.imp.new", "shelf/one.imp");
         },
         {"ebook:two"}},
    };
    for (const ShelfChange &c : removal_and_appearance(one)) cases.push_back(c);
    const std::string line =
        "shelf: checked for new and changed books every 300 ms, because inotify cannot watch it (No space left on "
        "device: this user's inotify watches are used up, see fs.inotify.max_user_watches)\n";
    for (const ShelfChange &c : cases) {
        InWorkDir dir;
        if (c.shelf_at_start) {
            make_dir("shelf");
            write_file("shelf/one.imp", one);
        }
        std::string page;
        const int loads_before = shelf_loads + 1;
        Printed printed = while_serving([&](int port) {
            page = booklist_on(port);           // answered once the loop has set the shelf up
            std::this_thread::sleep_for(10ms);  // a time of change other than the start's
            c.change();
            for (int tries = 0; tries < 100 && !lists_exactly(page, c.ids); tries++) {
                std::this_thread::sleep_for(50ms);
                page = booklist_on(port);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * shelf_poll_ms));  // no second read follows
        });
        EXPECT_TRUE(lists_exactly(page, c.ids)) << c.name << ": " << page;
        EXPECT_EQ(shelf_loads - loads_before, 1) << c.name << ": " << printed.out;
        EXPECT_EQ(printed.err, line + "accept: Invalid argument\n") << c.name;
    }
}

}  // namespace
