#include "output/output.hpp"
#include "bookshelf/bookshelf.hpp"
#include "server/server.hpp"

#include "pagora/pagora.hpp"
#include "settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include <functional>
#include <optional>
#include <vector>
#include <algorithm>
#include <netinet/in.h>
#include <linux/sockios.h>  // SIOCOUTQ and SIOCOUTQNSD
#include <linux/tcp.h>      // the tcp_info that counts segments
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>
#include <pthread.h>
#include <climits>
#include <csignal>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using OutputTest = SettingsResetTest;

const std::string blanks(size_t n) { return std::string(n, ' '); }

TEST_F(OutputTest, RecordDumpsByteForByte) {
    struct Case {
        const char *name;
        int dir;
        std::string bytes;
        std::string dump;
    };
    std::string all_kinds;  // 32 bytes: printable edges, control and high bytes
    for (int b : {0x00, 0x1f, 0x20, 0x41, 0x7e, 0x7f, 0x80, 0xff}) all_kinds += static_cast<char>(b);
    all_kinds += all_kinds;
    all_kinds += all_kinds;
    const Case cases[] = {
        {"18-byte request", 1, "GET / HTTP/1.1\r\n\r\n",
         "<<<<\n"
         "> 47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a GET / HTTP/1.1..\n"
         "> 0d 0a " +
             blanks(42) + "..\n\n"},
        {"26-byte 404", 0, expected_404,
         ">>>>\n"
         "< 48 54 54 50 2f 31 2e 31 20 34 30 34 20 4e 6f 74 HTTP/1.1 404 Not\n"
         "< 20 46 6f 75 6e 64 0d 0a 0d 0a " +
             blanks(18) + " Found....\n\n"},
        {"0 bytes", 1, "", "<<<<\n" + blanks(48) + "\n\n"},
        {"exact multiple of 16", 0, all_kinds,
         ">>>>\n"
         "< 00 1f 20 41 7e 7f 80 ff 00 1f 20 41 7e 7f 80 ff .. A~..... A~...\n"
         "< 00 1f 20 41 7e 7f 80 ff 00 1f 20 41 7e 7f 80 ff .. A~..... A~...\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(expected_dump(c.dir, c.bytes), c.dump) << "case: " << c.name << ", the fixtures' dump";
        {
            TrafficLogGuard traffic;
            record(c.dir, c.bytes.data(), c.bytes.size());
            EXPECT_EQ(traffic.text(), c.dump) << "case: " << c.name;
        }
        // The same bytes in pieces, cut anywhere and with an empty piece
        // between, make the same one dump.
        const std::string_view bytes = c.bytes;
        for (size_t cut = 0; cut <= bytes.size(); cut++) {
            const std::string_view parts[] = {bytes.substr(0, cut), {}, bytes.substr(cut)};
            TrafficLogGuard traffic;
            record_parts(c.dir, parts, 3);
            EXPECT_EQ(traffic.text(), c.dump) << "case: " << c.name << ", cut at " << cut;
        }
    }
}

TEST_F(OutputTest, AnAnswerToAGonePeerStillDumpsEveryByte) {
    TrafficLogGuard traffic;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    answer(pair[0], [](Reply &r) { not_found(r); });  // fails with EPIPE; must return quietly
    close(pair[0]);
    EXPECT_EQ(traffic.text(),
              ">>>>\n< 48 54 54 50 2f 31 2e 31 20 34 30 34 20 4e 6f 74 HTTP/1.1 404 Not\n"
              "< 20 46 6f 75 6e 64 0d 0a 0d 0a " +
                  blanks(18) + " Found....\n\n");
}

TEST_F(OutputTest, NotFoundSendsThe404AndSaysSoAtVerbosityOne) {
    for (int level : {0, 1}) {
        verbose = level;
        std::string received;
        std::string console = capture_stdout(
            [&] { received = serve_over_socketpair("", [](int s) { answer(s, [](Reply &r) { not_found(r); }); }); });
        EXPECT_EQ(received, expected_404);
        EXPECT_EQ(console, level ? "\tHTTP/1.1 404 Not Found\n" : "");
    }
}

TEST_F(OutputTest, Head200CarriesLengthAndTypeAndNeverWraps) {
    struct Case {
        long long length;
        const char *type;
        const char *digits;  // of the length, as the head carries them
    };
    const Case cases[] = {
        {3221225472LL, expected_type_book, "3221225472"},
        {0, expected_type_html, "0"},
        {LLONG_MAX, "t/x", "9223372036854775807"},
        {LLONG_MIN, "t/x", "-9223372036854775808"},
    };
    for (const Case &c : cases) {
        std::string received = serve_over_socketpair(
            "", [&](int s) { answer(s, [&](Reply &r) { EXPECT_TRUE(reply_head_200(r, c.length, c.type)); }); });
        EXPECT_EQ(received, expected_head_200(c.digits, c.type));
    }
    // A type too long for the head gets the 404 response instead.
    const std::string long_type(200, 't');
    std::string received = serve_over_socketpair(
        "", [&](int s) { answer(s, [&](Reply &r) { EXPECT_FALSE(reply_head_200(r, 1, long_type.c_str())); }); });
    EXPECT_EQ(received, expected_404);
}

TEST_F(OutputTest, CopyFileSendsAtMostLengthBytesWithOrWithoutLog) {
    TempDir dir;
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i % 251);
    std::string path = dir / "book.imp";
    write_file(path, content);
    struct Case {
        const char *name;
        long long length;
        std::string expected;
    };
    const Case cases[] = {
        {"whole file", 10000, content},
        {"cut at the announced length", 4097, content.substr(0, 4097)},
        {"shorter file sends what it has", 20000, content},
        {"length 0 sends nothing", 0, ""},
    };
    for (bool logged : {false, true}) {
        for (const Case &c : cases) {
            std::optional<TrafficLogGuard> traffic;
            if (logged) traffic.emplace();
            std::string received = serve_over_socketpair(
                "", [&](int s) { answer(s, [&](Reply &r) { copy_file(r, path.c_str(), c.length); }); });
            EXPECT_TRUE(received == c.expected) << "case: " << c.name << (logged ? " (logged)" : "");
            if (logged) {
                // One sent dump per 4,096-byte chunk.
                size_t dumps = 0;
                for (const Dump &dump : decode_log(traffic->text())) dumps += dump.dir == 0;
                EXPECT_EQ(dumps, (c.expected.size() + 4095) / 4096) << "case: " << c.name;
            }
        }
    }
}

TEST_F(OutputTest, CopyFileOfMissingOrNonRegularFileSends404) {
    TempDir dir;
    make_dir(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    verbose = 1;
    for (std::string name : {"missing", "folder", "fifo"}) {
        std::string path = dir / name;
        std::string received;
        std::string console = capture_stdout([&] {
            received = serve_over_socketpair(
                "", [&](int s) { answer(s, [&](Reply &r) { copy_file(r, path.c_str(), 100); }); });
        });
        EXPECT_EQ(received, expected_404) << name;
        EXPECT_EQ(console, "FILE: " + path + " Not Found\n\tHTTP/1.1 404 Not Found\n") << name;
    }
}

// The head and body leave in as few writes as can be, and the bytes and the
// dumps are those of the plain writes.
// Runs send on the accepted end of a loopback TCP connection whose send
// buffer is small, so that writes come back short, while the peer reads to the
// close.
std::string over_small_tcp_buffers(const std::function<void(int)> &send) {
    auto [served, peer] = loopback_tcp_pair();
    int small = 16384;
    setsockopt(served, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string received;
    std::thread reader([&, peer = peer] { received = read_to_eof(peer); });
    send(served);
    close(served);
    reader.join();
    close(peer);
    return received;
}

TEST_F(OutputTest, AnAnswerFromMemoryArrivesWholeThroughShortWrites) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{65535}, size_t{3} << 20}) {
        const std::string body = body_bytes(size);
        const std::string expected = expected_head_200(static_cast<long long>(size), expected_type_booklist) + body;
        auto send = [&](int s) { answer(s, [&](Reply &r) { reply_200(r, expected_type_booklist, body); }); };
        // Megabytes through a 16 KiB send buffer would only make the test slow.
        if (size <= 65535) {
            EXPECT_TRUE(over_small_tcp_buffers(send) == expected) << size << " bytes over TCP";
        }
        EXPECT_TRUE(serve_over_socketpair("", send) == expected) << size << " bytes over a socket pair";
    }
}

TEST_F(OutputTest, AnAnswerFromMemoryArrivesWholeThroughWritesCutShortBySignals) {
    // Some calls return within the head or the body, some fail with EINTR.
    const std::string body = body_bytes(32 << 20);
    int signals = 0;
    std::string received = serve_under_timer_signals(
        [&](int s) { answer(s, [&](Reply &r) { reply_200(r, expected_type_book, body); }); }, &signals);
    EXPECT_GT(signals, 0) << "no writev was interrupted; the test proves nothing";
    EXPECT_TRUE(received == expected_head_200(static_cast<long long>(body.size()), expected_type_book) + body)
        << received.size() << " bytes";
}

TEST_F(OutputTest, WithALogTheHeadAndBodyAreStillTwoDumpsOfTheSameBytes) {
    const std::string body = body_bytes(5000);
    const std::string head = expected_head_200(static_cast<long long>(body.size()), expected_type_booklist);
    TrafficLogGuard traffic;
    std::string received = over_small_tcp_buffers(
        [&](int s) { answer(s, [&](Reply &r) { reply_200(r, expected_type_booklist, body); }); });
    EXPECT_TRUE(received == head + body);
    // Two dumps, as of two writes: the head, then the body.
    std::vector<Dump> dumps = decode_log(traffic.text());
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0].dir, 0);
    EXPECT_TRUE(dumps[0].bytes == head);
    EXPECT_TRUE(dumps[1].bytes == body);
}

TEST_F(OutputTest, ABodyInPiecesArrivesAsOneBodyAndWithALogAsOneDump) {
    const std::string middle = body_bytes(70000);  // more than the small buffers take in one write
    struct Case {
        const char *name;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {"pieces with an empty one", {"1\r\n", middle, "", "\r\n\r\n"}},
        {"only empty pieces", {"", ""}},
    };
    for (const Case &c : cases) {
        std::string body;
        for (std::string_view piece : c.pieces) body += piece;
        const std::string head = expected_head_200(static_cast<long long>(body.size()), expected_type_booklist);
        auto send = [&](int s) {
            answer(s, [&](Reply &r) { reply_200(r, expected_type_booklist, c.pieces.data(), c.pieces.size()); });
        };
        EXPECT_TRUE(over_small_tcp_buffers(send) == head + body) << c.name;
        TrafficLogGuard traffic;
        EXPECT_TRUE(over_small_tcp_buffers(send) == head + body) << c.name << ", with a log";
        std::vector<Dump> dumps = decode_log(traffic.text());
        ASSERT_EQ(dumps.size(), 2u) << c.name;
        EXPECT_TRUE(dumps[0].bytes == head) << c.name;
        EXPECT_TRUE(dumps[1].bytes == body) << c.name;
    }
}

TEST_F(OutputTest, AHeadSentWithMoreToComeLeavesWithWhatFollowsOrAtTheClose) {
    TempDir dir;
    const std::string book = body_bytes(100000);
    write_file(dir / "book.imp", book);
    write_file(dir / "empty.imp", "");
    const std::string type = expected_type_book;
    struct Case {
        const char *name;
        std::string file;
        long long length;
        std::string expected;
    };
    const Case cases[] = {
        {"a body through sendfile", dir / "book.imp", 100000, expected_head_200(100000, type) + book},
        {"the 404 response after the head", dir / "missing.imp", 10, expected_head_200(10, type) + expected_404},
        {"nothing after the head: the close sends it", dir / "empty.imp", 10, expected_head_200(10, type)},
    };
    for (bool logged : {false, true}) {
        for (const Case &c : cases) {
            std::optional<TrafficLogGuard> traffic;
            if (logged) traffic.emplace();
            std::string received = over_small_tcp_buffers([&](int s) {
                answer(s, [&](Reply &r) {
                    reply_head_200(r, c.length, type.c_str());
                    copy_file(r, c.file.c_str(), c.length);
                });
            });
            EXPECT_TRUE(received == c.expected) << c.name << (logged ? " (logged)" : "");
            if (logged) {
                // The head's dump, then one of every 4,096 bytes that followed.
                std::vector<Dump> dumps = decode_log(traffic->text());
                std::vector<std::string> expected;
                for (size_t at = 0, head = expected_head_200(c.length, type).size(); at < received.size();) {
                    size_t n = at == 0 ? head : std::min<size_t>(4096, received.size() - at);
                    expected.push_back(received.substr(at, n));
                    at += n;
                }
                ASSERT_EQ(dumps.size(), expected.size()) << c.name;
                for (size_t i = 0; i < dumps.size(); i++)
                    EXPECT_TRUE(dumps[i].bytes == expected[i]) << c.name << " dump " << i;
            }
        }
    }
}

// A short answer is held for the close that ends every response, and leaves
// with its FIN: the reader gets one segment after the handshake, not two.
TEST_F(OutputTest, AShortAnswerWaitsForTheCloseAndLeavesWithItsEndInOneSegment) {
    const std::string booklist = body_bytes(900);
    struct Case {
        const char *name;
        std::function<void(int)> send;
        std::string expected;
    };
    const Case cases[] = {
        {"the 404", [](int s) { answer(s, [](Reply &r) { not_found(r); }); }, expected_404},
        {"an answer from memory",
         [&](int s) { answer(s, [&](Reply &r) { reply_200(r, expected_type_booklist, booklist); }); },
         expected_head_200(900, expected_type_booklist) + booklist},
    };
    for (const Case &c : cases) {
        auto [served, peer] = loopback_tcp_pair();
        const auto sending = std::chrono::steady_clock::now();
        c.send(served);
        pollfd waiting{peer, POLLIN, 0};
        int early = poll(&waiting, 1, 50);
        // The kernel sends a held tail after about 200 ms; a test thread held
        // up that long cannot see the hold.
        if (std::chrono::steady_clock::now() - sending >= std::chrono::milliseconds(150)) {
            close(served);
            close(peer);
            GTEST_SKIP() << c.name << ": the test was held up past the kernel's hold, which it cannot see then";
        }
        close(served);
        EXPECT_TRUE(read_to_eof(peer) == c.expected) << c.name;
        tcp_info info{};
        socklen_t length = sizeof info;
        ASSERT_EQ(getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        EXPECT_EQ(early, 0) << c.name << " left before the close";
        EXPECT_EQ(info.tcpi_segs_in, 2u) << c.name << ": the handshake's answer, then the response with its FIN";
        close(peer);
    }
}

// A large file body goes to a reader that does not read yet only as far as
// the kernel can send it: what waits unsent stays near unsent_max instead
// of filling the send buffer, and the reader still gets every byte.
TEST_F(OutputTest, AFileBodyKeepsLittleUnsentWhileItsReaderWaitsAndArrivesWhole) {
    TempDir dir;
    const std::string body = body_bytes(size_t{8} << 20);
    const std::string path = dir / "book.imp";
    write_file(path, body);
    auto [served, peer] = loopback_tcp_pair();
    std::thread sender([&, served = served] {
        answer(served, [&](Reply &r) { copy_file(r, path.c_str(), static_cast<long long>(body.size())); });
    });
    // The sender has stopped once the queue stays the same for 100 ms.
    int queued = -1, unsent = -1;
    for (int unchanged = 0, tries = 0; unchanged < 10 && tries < 300; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int now = -1;
        ASSERT_EQ(ioctl(served, SIOCOUTQ, &now), 0);
        unchanged = now == queued && now > 0 ? unchanged + 1 : 0;
        queued = now;
    }
    ASSERT_EQ(ioctl(served, SIOCOUTQNSD, &unsent), 0);
    // One write may pass the mark by a segment of up to 64 KiB.
    EXPECT_LE(unsent, unsent_max + 65536) << queued << " bytes queued";
    std::string received;
    std::thread reader([&, peer = peer] { received = read_to_eof(peer); });
    sender.join();
    close(served);
    reader.join();
    close(peer);
    EXPECT_TRUE(received == body);
}

TEST_F(OutputTest, ADownloadStopsAtTheFirstFailedWriteAndTheLogEndsWithThatChunk) {
    TempDir dir;
    const size_t size = 16 << 20;
    const std::string book = body_bytes(size);
    write_file(dir / "big.imp", book);
    const std::string head = expected_head_200(static_cast<long long>(size), expected_type_book);
    imps[0] = table_entry("ebook:big", "Big", "A", "B", static_cast<long long>(size), dir / "big.imp");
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

}  // namespace
