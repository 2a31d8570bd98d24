// The built binary serving a household at once: silent, trickling and slow
// peers beside a reader, a full table, consoles nobody reads or that go away,
// the gentle stop, one connection at a time with a traffic log, books changed
// in place, no processor time while it waits, an accept that fails, and the
// real limits on a peer.
#include "output/console.hpp"
#include "output/output.hpp"

#include "fixtures.hpp"
#include "pagora_config.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string bookshelf = "http://" READER_BOOKSHELF_HOST;
const std::string book_request = "GET " + bookshelf + "/bookshelf/getbook?ebook:big HTTP/1.1\r\n\r\n";

// A working directory with one book of 2 MiB: more than the socket buffers
// hold, so that a reader taking it slowly keeps its answer in progress.
struct Household {
    TempDir work;
    std::string book;
    explicit Household(size_t body = 2 << 20) {
        make_dir(work / "shelf");
        book = imp_bytes({"ebook:big", "Atlas", "Maps", "Large", "Wide", "", "Mo"}, body_bytes(body));
        write_file(work / "shelf/big.imp", book);
    }
    std::string response() const {
        return expected_head_200(static_cast<long long>(book.size()), expected_type_book) + book;
    }
};

// A connection that gives up reading after 10 s, so that no test hangs.
int connect_to(int port, int rcvbuf = 0) { return connect_loopback(port, rcvbuf, 10); }

// The answer to one request on a fresh connection, and how long it took.
struct Timed {
    std::string response;
    clock_type::duration took;
};
Timed timed_exchange(int port, const std::string &request) {
    auto started = clock_type::now();
    std::string response = tcp_exchange(port, request);
    return {response, clock_type::now() - started};
}

// True when s has bytes or its end waiting within ms.
bool readable_within(int s, int ms) {
    pollfd ready{s, POLLIN, 0};
    return poll(&ready, 1, ms) == 1;
}

// Reads n bytes of s in pieces of at most piece bytes, a pause between them.
std::string read_slowly(int s, size_t n, size_t piece, std::chrono::milliseconds pause) {
    std::string got;
    std::vector<char> chunk(piece);
    while (got.size() < n) {
        ssize_t k = recv(s, chunk.data(), std::min(piece, n - got.size()), 0);
        if (k <= 0) break;
        got.append(chunk.data(), static_cast<size_t>(k));
        std::this_thread::sleep_for(pause);
    }
    return got;
}

TEST(LoopEndToEnd, PeersThatDawdleDelayNoOne) {
    struct Case {
        const char *name;
        int silent;      // connections that send nothing
        int trickling;   // heads that come a byte every 100 ms
        bool slow_book;  // a reader taking the book 64 KiB at a time
    };
    const Case cases[] = {
        {"ten silent connections", 10, 0, false},
        {"five trickling heads", 0, 5, false},
        {"a slow download", 0, 0, true},
        {"all of them", 10, 5, true},
    };
    for (const Case &c : cases) {
        Household house;
        ServerProcess server(house.work.path, {});
        std::vector<int> held;
        for (int i = 0; i < c.silent; i++) held.push_back(connect_to(server.port));
        std::vector<int> trickling;
        for (int i = 0; i < c.trickling; i++) trickling.push_back(connect_to(server.port));
        std::thread trickler([&] {
            for (int k = 0; k < 10; k++) {
                for (int s : trickling) send(s, "G", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(100ms);
            }
        });
        int reader = -1;
        std::string book;
        std::thread slow;
        if (c.slow_book) {
            reader = connect_to(server.port, 16384);
            ASSERT_TRUE(send_text(reader, book_request));
            slow = std::thread([&] { book = read_slowly(reader, house.response().size(), 65536, 20ms); });
        }
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 5; i++) {
            Timed t = timed_exchange(server.port, request_404);
            EXPECT_EQ(t.response, expected_404) << c.name;
            EXPECT_LT(t.took, 1s) << c.name << ": a reader waited for the others";
        }
        trickler.join();
        if (slow.joinable()) {
            slow.join();
            EXPECT_TRUE(book == house.response()) << c.name << ": the slow download arrived cut, " << book.size();
            close(reader);
        }
        for (int s : held) {
            EXPECT_FALSE(readable_within(s, 0)) << c.name << ": a silent peer was answered early";
            close(s);
        }
        for (int s : trickling) close(s);
    }
}

// Over a network a request comes a moment after its connect. Peers that keep
// connecting, as fast as they are answered, must not keep the server from
// such a connection once it has taken it.
TEST(LoopEndToEnd, PeersThatKeepConnectingStarveNoOne) {
    Household house;
    ServerProcess server(house.work.path, {});
    std::atomic<bool> flooding{true};
    std::atomic<long> answered{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 32; t++) {
        flood.emplace_back([&] {
            for (int k = 0; k < 200000 && flooding; k++) {
                if (tcp_exchange(server.port, request_404) == expected_404) answered++;
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 5; i++) {
        int late = connect_to(server.port);
        std::this_thread::sleep_for(50ms);  // taken by now, its request not yet there
        long before = answered;
        auto sent_at = clock_type::now();
        ASSERT_TRUE(send_text(late, request_404));
        std::string response = read_to_eof(late);
        auto took = clock_type::now() - sent_at;
        close(late);
        EXPECT_EQ(response, expected_404);
        EXPECT_LT(took, 1s) << "a connection waited " << (answered - before) << " answers to others for its own";
    }
    flooding = false;
    for (std::thread &t : flood) t.join();
    EXPECT_GT(answered, 1000) << "the others kept connecting";
}

TEST(LoopEndToEnd, AFullTableMakesRoomForTheNextPeer) {
    struct Case {
        const char *name;
        bool lingering;   // one connection is lingering when the table fills
        bool big_oldest;  // the oldest head asks for a large file and reads none of it
    };
    for (const Case c : {Case{"the longest waiting head is answered", false, false},
                         Case{"a lingering connection is closed first", true, false},
                         Case{"an answer that keeps its slot busy: the next is answered too", false, true}}) {
        Household house;
        make_dir(house.work / "content");
        write_file(house.work / "content/big.bin", body_bytes(4 << 20));
        ServerProcess server(house.work.path, {});
        std::vector<int> held;
        int lingering = -1;
        if (c.lingering) {
            // Answered, with bytes beyond its head unread: it lingers until the peer closes.
            lingering = connect_to(server.port);
            ASSERT_TRUE(send_text(lingering, request_404 + std::string(3000, 'b')));
            ASSERT_TRUE(readable_within(lingering, 2000));
            char got[64];
            ASSERT_EQ(recv(lingering, got, sizeof got, 0), static_cast<ssize_t>(sizeof expected_404 - 1));
        }
        const int silent = c.lingering ? 63 : 64;
        for (int i = 0; i < silent; i++) {
            held.push_back(connect_to(server.port, c.big_oldest && i == 0 ? 4096 : 0));
            if (c.big_oldest && i == 0) send_text(held[0], "GET " + bookshelf + "/content/big.bin HTTP/1.1\r\nX: ");
            std::this_thread::sleep_for(2ms);  // taken in turn, so the first has waited longest
        }
        // A full table with nobody waiting answers no one early.
        EXPECT_FALSE(readable_within(held.front(), 200)) << c.name << ": answered before anyone waited";
        Timed t = timed_exchange(server.port, request_404);
        EXPECT_EQ(t.response, expected_404) << c.name;
        EXPECT_LT(t.took, 2s) << c.name;
        if (c.lingering) {
            EXPECT_TRUE(readable_within(lingering, 1000)) << c.name;
            char more;
            EXPECT_EQ(recv(lingering, &more, 1, 0), 0) << c.name << ": the lingering connection was not closed";
            EXPECT_FALSE(readable_within(held.front(), 0)) << c.name << ": a waiting head was answered instead";
            close(lingering);
        } else if (c.big_oldest) {
            // The oldest got the start of its file and holds its slot; the
            // next oldest was answered as a silent peer is.
            ASSERT_TRUE(readable_within(held[0], 1000)) << c.name;
            char start[expected_status_200.size()];
            ASSERT_EQ(recv(held[0], start, sizeof start, MSG_WAITALL), static_cast<ssize_t>(sizeof start));
            EXPECT_EQ(std::string_view(start, sizeof start), expected_status_200) << c.name;
            ASSERT_TRUE(readable_within(held[1], 1000)) << c.name;
            EXPECT_EQ(read_to_eof(held[1]), expected_404) << c.name;
            EXPECT_FALSE(readable_within(held[2], 0)) << c.name << ": more than needed were answered";
        } else {
            // The first silent peer got what a silent peer gets when its wait runs out.
            ASSERT_TRUE(readable_within(held.front(), 1000)) << c.name;
            EXPECT_EQ(read_to_eof(held.front()), expected_404) << c.name;
            EXPECT_FALSE(readable_within(held[1], 0)) << c.name << ": more than one was answered";
        }
        for (int s : held) close(s);
    }
}

// More good peers at once than there are slots: the heads on their way are
// waited for, and every one gets its answer.
// A wave of silent peers behind a full table of heads just taken: the door
// opens as the heads come of age, one batch after another, and a reader at
// the back of the wave gets in once they have, not when a wait runs out.
TEST(LoopEndToEnd, AFullTableKeepsMakingRoomForAWaveOfPeers) {
    Household house;
    ServerProcess server(house.work.path, {});
    std::vector<int> held;
    for (int i = 0; i < 64 + 40; i++) held.push_back(connect_to(server.port));
    Timed t = timed_exchange(server.port, request_404);
    EXPECT_EQ(t.response, expected_404);
    EXPECT_LT(t.took, 2s) << "the reader waited for a silent peer's wait to run out";
    for (int s : held) close(s);
}

// Room made for the one peer that waited, the table full again and nobody in
// the backlog: the next peer to come is let in as that one was, not once a
// silent peer's wait runs out.
TEST(LoopEndToEnd, AFullTableStaysOpenOnceItsBacklogIsEmpty) {
    Household house;
    ServerProcess server(house.work.path, {});
    std::vector<int> held;
    for (int i = 0; i < 64 + 1; i++) held.push_back(connect_to(server.port));
    ASSERT_TRUE(readable_within(held.front(), 2000)) << "no room was made for the peer in the backlog";
    EXPECT_EQ(read_to_eof(held.front()), expected_404);
    std::this_thread::sleep_for(300ms);
    Timed t = timed_exchange(server.port, request_404);
    EXPECT_EQ(t.response, expected_404);
    EXPECT_LT(t.took, 2s) << "the next peer waited for a silent peer's wait to run out";
    EXPECT_TRUE(readable_within(held[1], 0)) << "room was made for the next peer some other way";
    for (int s : held) close(s);
}

// Every slot sending and a peer waiting: a download that ends lingering gives
// its slot to that peer at once, not when its linger runs out.
TEST(LoopEndToEnd, ASlotThatStartsLingeringLetsTheWaitingPeerIn) {
    Household house(8 << 20);
    ServerProcess server(house.work.path, {});
    std::vector<int> readers;
    for (int i = 0; i < 64; i++) {
        readers.push_back(connect_to(server.port, 4096));
        ASSERT_TRUE(send_text(readers.back(), book_request));
    }
    for (int s : readers) ASSERT_TRUE(readable_within(s, 2000)) << "not every download started";
    // Bytes after its head that the server never reads: its close will linger.
    const int ending = readers.front();
    ASSERT_TRUE(send_text(ending, std::string(3000, 'b')));
    const int waiting = connect_to(server.port);
    ASSERT_TRUE(send_text(waiting, request_404));
    EXPECT_FALSE(readable_within(waiting, 300)) << "answered while every slot was sending";
    EXPECT_TRUE(read_to_eof(ending) == house.response()) << "the download did not arrive whole";
    EXPECT_TRUE(readable_within(waiting, 1000)) << "the waiting peer waited for the linger to run out";
    EXPECT_EQ(read_to_eof(waiting), expected_404);
    for (int s : readers) close(s);
    close(waiting);
}

TEST(LoopEndToEnd, ABurstOfGoodPeersIsServedWhole) {
    Household house;
    ServerProcess server(house.work.path, {});
    constexpr int peers = 200;
    std::vector<std::string> answers(peers);
    std::vector<std::thread> threads;
    const std::string booklist = "GET " + bookshelf + "/bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n";
    for (int i = 0; i < peers; i++) {
        threads.emplace_back([&, i] {
            int s = connect_to(server.port);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 20));  // heads that come a little later
            ASSERT_TRUE(send_text(s, booklist));
            answers[static_cast<size_t>(i)] = read_to_eof(s);
            close(s);
        });
    }
    for (std::thread &t : threads) t.join();
    const std::string expected = tcp_exchange(server.port, booklist);
    ASSERT_TRUE(expected.starts_with(expected_status_200));
    int whole = 0;
    for (const std::string &a : answers) whole += a == expected;
    EXPECT_EQ(whole, peers);
}

// The console's text, where the server writes it.
struct Console {
    const char *name;
    bool out_pipe, err_pipe;  // a pipe nobody reads, or a file
    bool stopped_terminal;    // standard output a terminal whose output is stopped (Ctrl+S)
};

TEST(LoopEndToEnd, AConsoleNobodyReadsNeverStopsServing) {
    const Console cases[] = {
        {"standard output a pipe nobody reads", true, false, false},
        {"standard error a pipe nobody reads", false, true, false},
        {"both", true, true, false},
        {"a terminal stopped by Ctrl+S", false, false, true},
    };
    for (const Console &c : cases) {
        TempDir work;
        int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
        if (c.out_pipe) {
            ASSERT_EQ(pipe(out_pipe), 0);
        }
        if (c.err_pipe) {
            ASSERT_EQ(pipe(err_pipe), 0);
        }
        int terminal = -1, terminal_side = -1;
        if (c.stopped_terminal) {
            ASSERT_EQ(openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr), 0);
        }
        // What is neither a pipe nor the terminal stays the console file.
        ServerProcess server(work.path, {"-vv"}, [&] {
            if (c.out_pipe) dup2(out_pipe[1], 1);
            if (c.stopped_terminal) dup2(terminal_side, 1);
            if (c.err_pipe) dup2(err_pipe[1], 2);
        });
        const int port = server.port;
        if (c.out_pipe) close(out_pipe[1]);
        if (c.err_pipe) close(err_pipe[1]);
        if (c.stopped_terminal) {
            close(terminal_side);
            // What Ctrl+S does: the terminal takes no more output.
            termios mode{};
            tcgetattr(terminal, &mode);
            mode.c_iflag |= IXON;
            tcsetattr(terminal, TCSANOW, &mode);
            char stop = '\x13';
            ASSERT_EQ(write(terminal, &stop, 1), 1);
        }
        // Far more console text than a pipe, a terminal and the buffer hold;
        // on standard error, a host hint for each of 16 hosts is what there is.
        const std::string long_request = "GET http://nowhere.example/" + std::string(3000, 'x') + " HTTP/1.1\r\n\r\n";
        auto started = clock_type::now();
        int answered = 0;
        // Lines longer than stdio's buffer reach the console in pieces.
        const std::string longer_request = "GET http://nowhere.example/" + std::string(8100, 'y') + " HTTP/1.1\r\n\r\n";
        for (int i = 0; i < 300; i++)
            answered += tcp_exchange(port, i % 3 ? long_request : longer_request) == expected_404;
        for (int i = 0; i < 20; i++)
            answered += tcp_exchange(port, "GET http://h" + std::to_string(i) +
                                               ".example/bookshelf/getbook?x HTTP/1.1\r\n\r\n") == expected_404;
        EXPECT_EQ(answered, 320) << c.name;
        EXPECT_LT(clock_type::now() - started, 10s) << c.name;
        if (c.out_pipe) {
            // Once the pipe takes text again, one line says what was lost,
            // without a request after it; the lines of a later one follow it.
            fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
            auto read_until_idle = [&] {
                std::string got;
                char chunk[65536];
                for (int idle = 0; idle < 50;) {
                    ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
                    if (n > 0) {
                        got.append(chunk, static_cast<size_t>(n));
                        idle = 0;
                    } else {
                        idle++;
                        std::this_thread::sleep_for(10ms);
                    }
                }
                return got;
            };
            std::string console = read_until_idle();
            const std::string note_end = " console lines dropped)\n";
            EXPECT_NE(console.find(note_end), std::string::npos) << c.name << ": no note";
            EXPECT_EQ(tcp_exchange(port, request_404), expected_404);
            console += read_until_idle();
            size_t note = console.find(note_end);
            EXPECT_NE(console.find("GET http://nowhere.example/ NOT FOUND:\n", note), std::string::npos)
                << c.name << ": the lines after the note are missing";
            // Each note stands on a line of its own, also after a line cut
            // where it was too long to keep; and the next comes only once
            // the reader has taken text again, not after lines short enough
            // to squeeze into what room was left.
            for (size_t at = note, last = std::string::npos; at != std::string::npos;
                 last = at, at = console.find(note_end, at + 1)) {
                if (last != std::string::npos) {
                    EXPECT_GT(at - last, console_buffer_size / 4)
                        << c.name << ": notes close together: " << console.substr(last, at - last).substr(0, 200);
                }
                size_t line = console.rfind('\n', at);
                line = line == std::string::npos ? 0 : line + 1;
                const std::string lead = console.substr(line, at - line);
                EXPECT_TRUE(lead.size() > 1 && lead[0] == '(' &&
                            lead.find_first_not_of("0123456789", 1) == std::string::npos)
                    << c.name << ": a note inside a line: " << lead.substr(0, 80);
            }
            close(out_pipe[0]);
        }
        kill(server.pid, SIGTERM);
        // The last text may wait for a reader that never comes: the stop
        // gives up on it after a while, and still ends with status 0.
        EXPECT_EQ(server.exit_status_within(8000), 0) << c.name;
        if (c.err_pipe) close(err_pipe[0]);
        if (c.stopped_terminal) close(terminal);
    }
}

TEST(LoopEndToEnd, SigtermLetsAnswersInProgressFinish) {
    struct Case {
        const char *name;
        int signals;          // SIGTERMs sent during the download
        int expected_status;  // of the server
        bool whole;           // the download arrives whole
    };
    const Case cases[] = {
        {"one signal: the download finishes, then the exit", 1, 0, true},
        {"a second signal ends it at once", 2, 1, false},
    };
    for (const Case &c : cases) {
        Household house(8 << 20);
        ServerProcess server(house.work.path, {});
        int reader = connect_to(server.port, 16384);
        ASSERT_GE(reader, 0);
        int silent = connect_to(server.port);
        ASSERT_TRUE(send_text(reader, book_request));
        std::string got = read_slowly(reader, 1 << 20, 65536, 5ms);
        for (int i = 0; i < c.signals; i++) {
            kill(server.pid, SIGTERM);
            std::this_thread::sleep_for(50ms);
        }
        // A peer that has sent nothing is closed at once; nobody new gets in.
        ASSERT_TRUE(readable_within(silent, 1000)) << c.name;
        char byte;
        EXPECT_LE(recv(silent, &byte, 1, 0), 0) << c.name;
        close(silent);
        got += read_slowly(reader, house.response().size(), 1 << 20, 1ms);
        close(reader);
        EXPECT_EQ(got == house.response(), c.whole) << c.name << ": " << got.size() << " bytes";
        EXPECT_EQ(server.exit_status_within(5000), c.expected_status) << c.name;
        EXPECT_THROW(close(connect_loopback(server.port)), std::exception) << c.name << ": still listening";
    }
}

TEST(LoopEndToEnd, WithATrafficLogConnectionsAreServedOneAtATime) {
    TempDir work;
    ServerProcess server(work.path, {"-l", "traffic.log"});
    // The first connection's head is not complete; the second waits for it.
    int first = connect_to(server.port);
    ASSERT_TRUE(send_text(first, "GET http://first.example/ HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
    int second = connect_to(server.port);
    ASSERT_TRUE(send_text(second, "GET http://second.example/ HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(readable_within(second, 300)) << "served beside the first";
    ASSERT_TRUE(send_text(first, "\r\n"));
    EXPECT_EQ(read_to_eof(first), expected_404);
    EXPECT_EQ(read_to_eof(second), expected_404);
    close(first);
    close(second);
    server.stop();
    std::vector<Dump> dumps = decode_log(read_file(work / "traffic.log"));
    ASSERT_EQ(dumps.size(), 4u);
    EXPECT_EQ(dumps[0].bytes, "GET http://first.example/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(dumps[1].bytes, expected_404);
    EXPECT_EQ(dumps[2].bytes, "GET http://second.example/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(dumps[3].bytes, expected_404);
}

TEST(LoopEndToEnd, ABookChangedInPlaceIsSentAsItIsWhenAskedFor) {
    struct Case {
        const char *name;
        size_t now;  // the body's size when asked for
    };
    for (const Case c : {Case{"grown", 300000}, Case{"shrunk", 1000}}) {
        Household house(100000);
        ServerProcess server(house.work.path, {"-v"});
        const std::string changed =
            imp_bytes({"ebook:big", "Atlas", "Maps", "Large", "Wide", "", "Mo"}, body_bytes(c.now, 7));
        write_file(house.work / "shelf/big.imp", changed);
        EXPECT_TRUE(tcp_exchange(server.port, book_request) ==
                    expected_head_200(static_cast<long long>(changed.size()), expected_type_book) + changed)
            << c.name;
        server.stop();
        EXPECT_NE(server.out().find("\tServing shelf/big.imp " + std::to_string(changed.size()) + " bytes\n"),
                  std::string::npos)
            << c.name << ": " << server.out();
    }
}

}  // namespace

namespace {

// Stopped, the server gives a console nobody reads a moment to take its last
// text; a second signal meanwhile still ends it at once, with status 1.
TEST(LoopEndToEnd, ASecondSignalWhileTheConsoleDrainsEndsItWithOne) {
    TempDir work;
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ServerProcess server(work.path, {"-vv"}, [&] { dup2(out_pipe[1], 1); });
    close(out_pipe[1]);
    const std::string long_request = "GET http://nowhere.example/" + std::string(3000, 'x') + " HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 100; i++) tcp_exchange(server.port, long_request);  // more than the pipe takes
    kill(server.pid, SIGTERM);
    std::this_thread::sleep_for(300ms);
    auto signalled = clock_type::now();
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.exit_status_within(3000), 1);
    EXPECT_LT(clock_type::now() - signalled, 500ms);
    close(out_pipe[0]);
}

// Processor time that process pid has had so far, as its scheduler counts it.
std::chrono::nanoseconds processor_time(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    long long ns = -1;
    if (f) {
        if (fscanf(f, "%lld", &ns) != 1) ns = -1;
        fclose(f);
    }
    return std::chrono::nanoseconds(ns);
}

TEST(LoopEndToEnd, AServerWaitingForTheNextConnectionOrForARequestTakesNoProcessorTime) {
    TempDir work;
    ServerProcess server(work.path, {}, [] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
    });
    const pid_t pid = server.pid;
    EXPECT_EQ(tcp_exchange(server.port, request_404), expected_404);
    if (processor_time(pid).count() < 0) GTEST_SKIP() << "no scheduler statistics for the process here";

    std::this_thread::sleep_for(50ms);  // past any brief check after the close
    auto before = processor_time(pid);
    std::this_thread::sleep_for(300ms);
    auto waiting_for_a_connection = processor_time(pid) - before;

    int silent = connect_to(server.port);
    std::this_thread::sleep_for(50ms);  // taken, and past the brief check for its request
    before = processor_time(pid);
    std::this_thread::sleep_for(300ms);
    auto waiting_for_a_request = processor_time(pid) - before;
    EXPECT_EQ(exchange_on(silent, request_404), expected_404);
    EXPECT_EQ(server.stop(), 0);

    EXPECT_LT(waiting_for_a_connection, 30ms) << "the server kept busy with no peer";
    EXPECT_LT(waiting_for_a_request, 30ms) << "the server kept busy waiting for a silent peer";
}

TEST(LoopEndToEnd, AConsoleReaderThatGoesAwayDoesNotEndTheServer) {
    TempDir work;
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    close(pipe_ends[0]);  // as in `pagora | true`, once true has ended
    ServerProcess server(work.path, {"-v"}, [&] { dup2(pipe_ends[1], 1); });
    close(pipe_ends[1]);
    EXPECT_EQ(tcp_exchange(server.port, request_404), expected_404);
    EXPECT_EQ(server.stop(), 0) << "the server did not stop cleanly on SIGTERM";
    EXPECT_EQ(server.err_past_addresses(), "");
}

// A console file that takes no more (a full disk; here the limit on a
// file's size, which the test lifts from outside) loses the lines it cannot
// take, and comes back once it has room: the line it cut is finished, then one
// line counts the lines lost, then the next lines follow.
TEST(LoopEndToEnd, AConsoleFileThatTakesNoMoreComesBackWithTheCountOfLinesLost) {
    TempDir work;
    constexpr rlim_t room = 1024;  // more than the banner, less than the first request's lines
    ServerProcess server(work.path, {"-v"}, [] {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        rlimit limit{room, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    rlimit seen{};
    if (prlimit(server.pid, RLIMIT_FSIZE, nullptr, &seen) != 0) GTEST_SKIP() << "no prlimit: " << strerror(errno);
    const std::string before = server.out();
    ASSERT_LT(before.size(), room) << before;
    // At -v: the head, the method and target, and the two lines of the 404.
    auto lines_of = [](const std::string &target) {
        return "GET " + target + " HTTP/1.1\r\n\r\n\nGET " + target + "\nGET " + target +
               " NOT FOUND:\n\tHTTP/1.1 404 Not Found\n";
    };
    auto count_lines = [](const std::string &text) { return std::count(text.begin(), text.end(), '\n'); };
    const std::string cut = "http://nowhere.example/" + std::string(2000, 'c');
    EXPECT_EQ(tcp_exchange(server.port, "GET " + cut + " HTTP/1.1\r\n\r\n"), expected_404);
    const int lost_requests = 3;
    for (int i = 0; i < lost_requests; i++) EXPECT_EQ(tcp_exchange(server.port, request_404), expected_404);
    EXPECT_EQ(server.out().size(), room);
    rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_FSIZE, &lifted, nullptr), 0) << strerror(errno);
    const std::string next = "http://nowhere.example/next";
    EXPECT_EQ(tcp_exchange(server.port, "GET " + next + " HTTP/1.1\r\n\r\n"), expected_404);
    const long long lost =
        count_lines(lines_of(cut)) - 1 + lost_requests * count_lines(lines_of("http://nowhere.example/"));
    EXPECT_EQ(server.out(), before + "GET " + cut + " HTTP/1.1\r\n(" + std::to_string(lost) +
                                " console lines dropped)\n" + lines_of(next));
    EXPECT_EQ(server.stop(), 0);
}

TEST(LoopEndToEnd, AFailingAcceptEndsTheProcessWithStatusOne) {
    TempDir work;
    ServerProcess server(work.path, {});
    // A copy of the server's listening socket, shut down from here, makes its
    // accept fail for good.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server.pid, 0));
    if (pidfd < 0) GTEST_SKIP() << "no pidfd: " << strerror(errno);
    int copy = -1;
    for (int fd = 3; fd < 64 && copy < 0; fd++) {
        copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        int listening = 0;
        socklen_t len = sizeof listening;
        if (copy >= 0 && (getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)) {
            close(copy);
            copy = -1;
        }
    }
    if (copy < 0) GTEST_SKIP() << "no copy of the server's socket: " << strerror(errno);
    ASSERT_EQ(shutdown(copy, SHUT_RD), 0);
    close(copy);
    close(pidfd);
    int status = 0;
    ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
    server.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(server.err_past_addresses(), "accept: Invalid argument\n");
}

// The real limits on a peer: 30 s without a byte taken, 30 s for a whole
// head, each wait for more of it 5 s. These tests' suite name starts with
// "Slow", which CTest labels slow.

// No read of the slow tests waits longer than this; the test then fails.
constexpr int slow_read_limit_s = 55;

// A reader with a 4 KiB receive buffer, as the reported one, that has asked
// for the big book; -1 when it could not.
int ask_for_big_book(int port) {
    int s = connect_loopback(port, 4096, slow_read_limit_s);
    if (!send_text(s, book_request)) {
        close(s);
        return -1;
    }
    return s;
}

TEST(SlowEndToEnd, ASlowReaderGetsALargeBookWholeLongAfterTheStallLimit) {
    Household shelf(16 << 20);
    ServerProcess server(shelf.work.path, {});
    int s = ask_for_big_book(server.port);
    ASSERT_GE(s, 0);
    // 4 KiB a second for 45 s, then the rest at once.
    std::string received;
    char chunk[4096];
    for (int second = 0; second < 45; second++) {
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
        std::this_thread::sleep_for(1s);
    }
    ASSERT_GT(received.size(), 45u * 1024) << "the reader did not get its bytes";
    received += read_to_eof(s);
    close(s);
    EXPECT_EQ(received.size(), shelf.response().size());
    EXPECT_TRUE(received == shelf.response()) << "the download was cut or damaged";
    EXPECT_EQ(server.err_past_addresses(), "");
}

TEST(SlowEndToEnd, AReaderThatTakesNothingDelaysNoOneAndIsDroppedAtTheStallLimit) {
    Household shelf(16 << 20);
    ServerProcess server(shelf.work.path, {});
    int stalled = ask_for_big_book(server.port);
    ASSERT_GE(stalled, 0);
    // The next peer is served beside it, at once.
    const auto asked = std::chrono::steady_clock::now();
    int next = connect_loopback(server.port, 0, slow_read_limit_s);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(send_text(next, request_404));
    EXPECT_EQ(read_to_eof(next), expected_404);
    close(next);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the next peer waited for the stalled one";
    // Past the 30-second stall limit the stalled peer has been given up: it
    // holds a start of the response, and its end.
    std::this_thread::sleep_for(33s);
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = recv(stalled, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<size_t>(n));
    close(stalled);
    EXPECT_LT(got.size(), shelf.response().size());
    EXPECT_TRUE(got == shelf.response().substr(0, got.size()));
}

TEST(SlowEndToEnd, ATricklingHeadIsAnsweredWithinTheHeadLimit) {
    TempDir work;
    ServerProcess server(work.path, {});
    int s = connect_loopback(server.port);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // One byte a second, well within the 5-second wait for each, for up to
    // 55 s: a head that never ends.
    const std::string head = "GET http://nowhere.example/trickle HTTP/1.1\r\nX-Trickle: " + std::string(100, 't');
    std::string received;
    size_t trickled = 0;
    for (; trickled < 55 && received.empty(); trickled++) {
        if (!send_text(s, head.substr(trickled, 1))) break;
        pollfd answer{s, POLLIN, 0};
        if (poll(&answer, 1, 1000) > 0) received = read_to_eof(s);
    }
    close(s);
    EXPECT_EQ(received, expected_404);
    EXPECT_LT(trickled, 55u) << "the trickling peer held the server for as long as it liked";
}

}  // namespace
