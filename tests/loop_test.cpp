#include "output/output.hpp"
#include "server/server.hpp"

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
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using LoopTest = SettingsResetTest;

// Feeds the pieces to read_quick with a pause between them, then closes the
// peer's side when close_after is set; returns read_quick's count and bytes.
struct ReadResult {
    int count;
    std::string bytes;
    std::chrono::milliseconds took;
};
ReadResult read_pieces(const std::vector<std::string> &pieces, bool close_after, int length = request_max,
                       int timeout = 2000) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread peer([&] {
        for (const std::string &piece : pieces) {
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(write(pair[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        if (close_after) shutdown(pair[1], SHUT_WR);
    });
    std::vector<char> buf(static_cast<size_t>(length) + 1);
    auto started = std::chrono::steady_clock::now();
    int count = read_quick(pair[0], buf.data(), length, timeout);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    peer.join();
    close(pair[0]);
    close(pair[1]);
    return {count, std::string(buf.data(), static_cast<size_t>(count)), took};
}

TEST_F(LoopTest, ReadQuickJoinsAHeadSplitOverSeveralWrites) {
    ReadResult r = read_pieces({"GET http://a/ HT", "TP/1.1\r\nHost: a\r", "\n\r", "\n", "body"}, false);
    // Stops at the blank line; "body" arrives after and is not read.
    EXPECT_EQ(r.bytes, "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.count, 35);
    EXPECT_LT(r.took, 1500ms) << "must not wait for the time-out";
}

TEST_F(LoopTest, ReadQuickAnswersAnLfOnlyHeadWhenThePeerHalfCloses) {
    ReadResult r = read_pieces({"GET http://a/ HTTP/1.0\n\n"}, true);
    EXPECT_EQ(r.bytes, "GET http://a/ HTTP/1.0\n\n");
    EXPECT_LT(r.took, 1500ms);
}

TEST_F(LoopTest, ReadQuickWaitsOutAnLfOnlyHeadWhenThePeerStaysOpen) {
    ReadResult r = read_pieces({"GET http://a/ HTTP/1.0\n\n"}, false, request_max, 200);
    EXPECT_EQ(r.count, 24);
    EXPECT_GE(r.took, 200ms);
}

TEST_F(LoopTest, ReadQuickStopsAtAFullBuffer) {
    std::string big(request_max + 500, 'x');
    ReadResult r = read_pieces({big}, false);
    EXPECT_EQ(r.count, request_max);
    EXPECT_EQ(r.bytes, std::string(request_max, 'x'));
}

TEST_F(LoopTest, ReadQuickLooksForTheBlankLineOnlyBeforeANul) {
    using namespace std::string_literals;
    // The NUL hides the blank line, so reading goes on until the peer closes.
    ReadResult r = read_pieces({"GET /\0\r\n\r\n"s, "more"}, true);
    EXPECT_EQ(r.bytes, "GET /\0\r\n\r\nmore"s);
}

TEST_F(LoopTest, ReadQuickReturnsNothingFromASilentPeer) {
    ReadResult r = read_pieces({}, false, request_max, 100);
    EXPECT_EQ(r.count, 0);
    EXPECT_GE(r.took, 100ms) << "returned before the wait was over";

    // A peer that closes without sending is answered at once.
    r = read_pieces({}, true, request_max, 2000);
    EXPECT_EQ(r.count, 0);
    EXPECT_LT(r.took, 1500ms);
}

// Serves one request as the loop does and returns the console and response.
struct Served {
    std::string console, response;
};
Served serve(std::string_view request, int level) {
    verbose = level;
    Served s;
    s.console = capture_stdout([&] { s.response = serve_over_socketpair(request, serve_request); });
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

TEST_F(LoopTest, CloseConnectionKeepsTheResponseWhenThePeerSentMoreThanWasRead) {
    for (const char *rest : {"the rest of a head over request_max", "a body after the head"}) {
        auto [served, peer] = loopback_tcp_pair();
        std::string head = "GET http://a/ HTTP/1.1\r\n\r\n";
        std::string sent = std::string(rest).find("body") != std::string::npos
                               ? head + std::string(3000, 'b')
                               : "GET http://a/ HTTP/1.1\r\nX-Pad: " + std::string(3 * request_max, 'p') + "\r\n\r\n";
        ASSERT_EQ(write(peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        char buf[request_max + 1];
        if (sent.size() > request_max) {
            ASSERT_EQ(read_quick(served, buf, request_max, 2000), request_max);
        } else {
            // Only the head is taken, as when the body comes in a later segment.
            ASSERT_EQ(read(served, buf, head.size()), static_cast<ssize_t>(head.size()));
        }

        // As much response as the buffers take while the peer reads nothing:
        // what is still queued on the server's side when it closes is what a
        // reset would throw away.
        char chunk[65536];
        for (size_t i = 0; i < sizeof chunk; i++) chunk[i] = static_cast<char>(i * 7 % 251);
        ASSERT_EQ(fcntl(served, F_SETFL, O_NONBLOCK), 0);
        size_t queued = 0;
        for (ssize_t n; (n = write(served, chunk, sizeof chunk)) > 0;) queued += static_cast<size_t>(n);
        ASSERT_EQ(fcntl(served, F_SETFL, 0), 0);

        // The peer reads to the end, as a reader does, and then closes; a reset
        // ends its reading early.
        std::string received;
        std::thread reader([&, peer = peer] {
            received = read_to_eof(peer);
            close(peer);
        });
        close_connection(served);
        reader.join();
        ASSERT_EQ(received.size(), queued) << rest;
        bool same = true;
        for (size_t i = 0; i < queued && same; i++) same = received[i] == chunk[i % sizeof chunk];
        EXPECT_TRUE(same) << rest;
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

TEST_F(LoopTest, ReadQuickTakesBytesAlreadyThereAtOnce) {
    // Everything there before the call: read at once, the same bytes.
    std::string head = "GET http://a/ HTTP/1.1\r\n\r\n";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    char buf[request_max + 1];
    int count = read_quick(pair[0], buf, request_max, 1000);
    ASSERT_EQ(count, static_cast<int>(head.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), head);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(LoopTest, ReadQuickEndsATricklingHeadAtItsWholeHeadLimit) {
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
        serve_request(served);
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

// Past the first peer of a turn, the loop accepts only as many as the backlog
// says wait, so the count must be the kernel's: too low, and waiting peers
// would be taken one turn of the loop at a time.
TEST_F(LoopTest, TheBacklogSaysHowManyPeersWaitInIt) {
    int port = 0;
    int ls = listen_loopback(&port);
    ASSERT_GE(ls, 0);
    EXPECT_EQ(backlog_waiting(ls), 0);
    int first = connect_loopback(port);
    int second = connect_loopback(port);
    // The handshake's last step may still be on its way to the backlog.
    for (int i = 0; i < 100 && backlog_waiting(ls) < 2; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backlog_waiting(ls), 2);
    int taken = accept(ls, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(backlog_waiting(ls), 1);
    EXPECT_EQ(backlog_waiting(taken), -1) << "a connected socket has no backlog";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(backlog_waiting(pair[0]), -1) << "nor has a socket that is not TCP";
    for (int fd : {first, second, taken, pair[0], pair[1], ls}) close(fd);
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
    EXPECT_EQ(received, expected_404);
    EXPECT_EQ(err, "accept: Invalid argument\n");
}

}  // namespace
