// The built binary shared by a reader and peers that take more than their
// part: the reader on its own address (127.0.0.2) gets its booklist in time
// whatever the peers of another (127.0.0.1) do; the hosts table keeps the
// hosts in use; a stop says what it waits for and what it cut.
#include "fixtures.hpp"
#include "pagora_config.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr char reader_address[] = "127.0.0.2";
const std::string bookshelf = "http://" READER_BOOKSHELF_HOST;
const std::string booklist_request = "GET " + bookshelf + "/bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n";
const std::string book_request = "GET " + bookshelf + "/bookshelf/getbook?ebook:big HTTP/1.1\r\n\r\n";

struct Shelf {
    TempDir work;
    explicit Shelf(size_t book_size) {
        make_dir(work / "shelf");
        write_imp(work / "shelf/big.imp", {"ebook:big", "Atlas", "Maps", "Large", "Wide", "", "Mo"},
                  body_bytes(book_size));
    }
};

// The reader's booklist, the head sent after head_delay, and how long it
// took from the head (or the connect, without a delay) to the close.
struct Timed {
    std::string response;
    clock_type::duration took;
};
Timed reader_booklist(int port, std::chrono::milliseconds head_delay = 0ms) {
    int s = connect_loopback_from(reader_address, port, 0, 10);
    std::this_thread::sleep_for(head_delay);
    auto started = clock_type::now();
    std::string response = exchange_on(s, booklist_request);
    return {response, clock_type::now() - started};
}

// A peer of the other address that sends nothing, or asks for the book and
// then takes bytes_per_s of it.
struct Crowd {
    std::vector<int> peers;
    std::atomic<bool> reading{true};
    std::thread reader;
    ~Crowd() {
        reading = false;
        if (reader.joinable()) reader.join();
        for (int s : peers) close(s);
    }
    void silent(int port, int count) {
        for (int i = 0; i < count; i++) peers.push_back(connect_loopback(port, 0, 10));
    }
    void downloading(int port, int count, int bytes_per_s) {
        for (int i = 0; i < count; i++) {
            int s = connect_loopback(port, 4096, 10);
            send_text(s, book_request);
            peers.push_back(s);
        }
        if (bytes_per_s == 0) return;
        // Each takes a few bytes ten times a second, for at most a minute.
        reader = std::thread([this, bytes_per_s] {
            char scrap[1024];
            const size_t piece = static_cast<size_t>(bytes_per_s / 10 > 0 ? bytes_per_s / 10 : 1);
            for (int tick = 0; tick < 600 && reading; tick++) {
                for (int s : peers) recv(s, scrap, piece < sizeof scrap ? piece : sizeof scrap, MSG_DONTWAIT);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
};

struct Case {
    const char *name;
    int silent;                     // peers that send nothing
    int downloading;                // peers that ask for the book
    int bytes_per_s;                // what each downloading peer takes
    std::vector<std::string> args;  // the server's
    int descriptors;                // its descriptor limit; 0 for the usual
    std::chrono::milliseconds head_delay;
    clock_type::duration within;
};

void reader_gets_its_booklist(const Case &c) {
    Shelf shelf(8 << 20);
    std::function<void()> in_child = [&c] {
        if (c.descriptors == 0) return;
        rlimit low{static_cast<rlim_t>(c.descriptors), static_cast<rlim_t>(c.descriptors)};
        setrlimit(RLIMIT_NOFILE, &low);
    };
    ServerProcess server(shelf.work.path, c.args, in_child);
    const std::string expected = reader_booklist(server.port).response;
    ASSERT_TRUE(expected.starts_with(expected_status_200)) << c.name << ": " << expected;
    Crowd crowd;
    crowd.downloading(server.port, c.downloading, c.bytes_per_s);
    crowd.silent(server.port, c.silent);
    std::this_thread::sleep_for(300ms);  // the crowd has taken the slots
    for (int round = 0; round < 2; round++) {
        Timed t = reader_booklist(server.port, c.head_delay);
        EXPECT_EQ(t.response, expected) << c.name << ", round " << round;
        EXPECT_LT(t.took, c.within) << c.name << ", round " << round << ": the reader waited for the others";
    }
}

TEST(FairShareEndToEnd, AReaderGetsItsBooklistBesideAnotherAddressesCrowd) {
    const Case cases[] = {
        {"64 slow readers of a large book", 0, 64, 100, {}, 0, 0ms, 1s},
        {"300 peers that read nothing of it", 0, 300, 0, {}, 0, 0ms, 1s},
        {"1,000 silent peers", 1000, 0, 0, {}, 0, 0ms, 1s},
        {"3,000 silent peers", 3000, 0, 0, {}, 0, 0ms, 1s},
        {"a head sent 600 ms after the connect, beside 1,000 silent peers", 1000, 0, 0, {}, 0, 600ms, 1s},
        {"63 silent peers and a limit of 70 descriptors", 63, 0, 0, {}, 70, 0ms, 1s},
    };
    for (const Case &c : cases) reader_gets_its_booklist(c);
}

// With a traffic log there is one slot: a download whose peer takes a few
// bytes a second gives it up once it has taken nothing for five seconds.
TEST(SlowFairShareEndToEnd, WithATrafficLogAReaderWaitsOnlyForAStalledSender) {
    reader_gets_its_booklist({"one reader taking 200 B/s, with -l", 0, 1, 200, {"-l", "traffic.log"}, 0, 0ms, 7s});
}

// Peers of an address at its share that wait together are closed at once
// while others wait behind them, and at -v that is said once, with the count.
TEST(FairShareEndToEnd, APeerAtItsShareIsClosedAtOnceWhileOthersWait) {
    Shelf shelf(1 << 20);
    ServerProcess server(shelf.work.path, {"-v"});
    Crowd crowd;
    crowd.silent(server.port, 64);
    std::this_thread::sleep_for(600ms);  // their heads have waited past a full table's patience
    // All of them in the backlog at once, the reader last.
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    std::vector<int> more;
    for (int i = 0; i < 20; i++) more.push_back(connect_loopback(server.port, 0, 10));
    int reader = connect_loopback_from(reader_address, server.port, 0, 10);
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    EXPECT_TRUE(exchange_on(reader, booklist_request).starts_with(expected_status_200));
    int closed = 0;
    for (int s : more) {
        pollfd ready{s, POLLIN, 0};
        char byte;
        closed += poll(&ready, 1, 1000) == 1 && recv(s, &byte, 1, 0) == 0;
        close(s);
    }
    EXPECT_EQ(closed, 20);
    const std::string out = server.out();
    const std::string told =
        "Closed 1 new connection from 127.0.0.1 at once: it holds its share of the slots while "
        "others wait\n";
    EXPECT_NE(out.find(told), std::string::npos) << out;
    EXPECT_EQ(out.find("Closed 19 new connections"), std::string::npos) << "the rest is told ten seconds later";
}

// Sixteen other names, then the reader's: the table holds the hosts in use.
TEST(FairShareEndToEnd, TheHostsTableKeepsTheHostsInUse) {
    Shelf shelf(1000);
    ServerProcess server(shelf.work.path, {});
    for (int i = 0; i < 20; i++) {
        tcp_exchange(server.port,
                     "GET http://flood" + std::to_string(i) + ".lan/bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n");
    }
    reader_booklist(server.port);
    const std::string page = tcp_exchange(server.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(page.find("<tr><td>" READER_BOOKSHELF_HOST "</td><td>1</td></tr>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<td>flood3.lan</td>"), std::string::npos) << "a host unused for longest gave way";
    EXPECT_NE(page.find("<td>flood19.lan</td>"), std::string::npos);
}

// A stop names the answers it waits for; the second signal, or the end of the
// grace, names what it cut.
TEST(FairShareEndToEnd, AStopSaysWhatItWaitsForAndWhatItCut) {
    struct StopCase {
        const char *name;
        int signals;
        bool cut;
    };
    for (const StopCase &c : {StopCase{"one signal", 1, false}, StopCase{"a second signal", 2, true}}) {
        Shelf shelf(8 << 20);
        ServerProcess server(shelf.work.path, {});
        int reader = connect_loopback_from(reader_address, server.port, 16384, 10);
        ASSERT_TRUE(send_text(reader, book_request));
        char start[65536];
        ASSERT_GT(recv(reader, start, sizeof start, MSG_WAITALL), 0);
        kill(server.pid, SIGTERM);
        std::this_thread::sleep_for(200ms);
        const std::string waits = "Stopping: waiting up to 30 s for 1 answer in progress: 127.0.0.2 (" + bookshelf +
                                  "/bookshelf/getbook?ebook:big, ";
        std::string err = server.err();
        EXPECT_NE(err.find(waits), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(" bytes sent); press Ctrl+C again to stop at once\n"), std::string::npos) << err;
        if (c.signals == 2) kill(server.pid, SIGTERM);
        std::string rest = read_to_eof(reader);
        close(reader);
        server.exit_status_within(5000);
        err = read_file(server.err_path);
        const std::string cut = "Cut at the stop: 127.0.0.2 (" + bookshelf + "/bookshelf/getbook?ebook:big, ";
        EXPECT_EQ(err.find(cut) != std::string::npos, c.cut) << c.name << ": " << err;
    }
}

}  // namespace
