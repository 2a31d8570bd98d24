// The built binary, started in a temporary working directory on loopback: its
// options, start-up and console, its traffic log, closed standard streams and
// a log that fails.
#include "server/server.hpp"

#include "support.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <net/if.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const std::string &banner = expected_banner;

// Standard error is compared as a whole, so this text must match the program's help to the last
// blank and newline, including the newline it starts with.
const std::string usage =
    "\n  Usage\n"
    "       serve -p port [-v] [-l logfile]\n"
    "       Repeat -v for more verbose output\n"
    "       -l logfile will log all dump data in ascii format to the logfile.\n";

// getopt begins its own messages with argv[0], so the expected texts for -x and a bare -p hold
// only if the binary is started under exactly this path.
const std::string binary = PAGORA_BINARY;

TEST(EndToEnd, UsageErrorsPrintTheBannerThenTheUsageAndExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The value of err is all of standard error: the specific complaint first, then the usage. A
    // bare -h has no complaint. getopt takes the word after -p as its argument even when it starts
    // with a dash, so -1 reaches the port check instead of being read as a switch. The twenty
    // nines exceed 64 bits, 65536 is the first number past the range, and 000080 is refused
    // although its value would be 80.
    const Case cases[] = {
        {{"-h"}, usage},
        {{"-x"}, binary + ": invalid option -- 'x'\nUnknown Switch ?\n" + usage},
        {{"-p"}, binary + ": option requires an argument -- 'p'\nUnknown Switch ?\n" + usage},
        {{"-l", "/nonexistent-dir/traffic.log"}, "Failed to open logfile /nonexistent-dir/traffic.log\n" + usage},
        {{"-p", "70000"}, "Port 70000 is out of range (0 to 65535)\n" + usage},
        {{"-p", "-1"}, "Port -1 is out of range (0 to 65535)\n" + usage},
        {{"-p", "99999999999999999999"}, "Port 99999999999999999999 is out of range (0 to 65535)\n" + usage},
        // Only digits name a port: a typo never listens on another one.
        {{"-p", "abc"}, "Port abc is out of range (0 to 65535)\n" + usage},
        {{"-p", "909O"}, "Port 909O is out of range (0 to 65535)\n" + usage},
        {{"-p", "+81"}, "Port +81 is out of range (0 to 65535)\n" + usage},
        {{"-p", " 82"}, "Port  82 is out of range (0 to 65535)\n" + usage},
        {{"-p", "000080"}, "Port 000080 is out of range (0 to 65535)\n" + usage},
        {{"-p", "65536"}, "Port 65536 is out of range (0 to 65535)\n" + usage},
        {{"-p", ""}, "Port  is out of range (0 to 65535)\n" + usage},
    };
    TempDir work;
    for (const Case &c : cases) {
        RunResult r = run_binary(work.path, c.args);
        // The label is only the first argument, which many cases share; the port that failed shows
        // in the mismatch of the standard error text, since each complaint quotes its value.
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, banner) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(EndToEnd, LogBeforeHelpIsAlreadyCreated) {
    TempDir work;
    // Options take effect in the order given: -l creates its file while the arguments are still
    // being read, so the file exists even though -h then ends the run with status 1.
    RunResult r = run_binary(work.path, {"-l", "traffic.log", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(access((work / "traffic.log").c_str(), F_OK), 0);
}

TEST(EndToEnd, PortTakenByAnotherProgramFailsTheBind) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in addr is still zero, so the system picks a free one and the test cannot collide
    // with a service already running. getsockname below reads back which port it was.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // On Linux a socket that listens keeps its port from a second bind even when the newcomer sets
    // SO_REUSEADDR, so the server's bind has to fail.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len);
    int port = ntohs(addr.sin_port);

    TempDir work;
    RunResult r = run_binary(work.path, {"-p", std::to_string(port)});
    // The holder stays open until the run has ended; closed any earlier, the port would be free
    // and the server would start and keep running.
    close(holder);
    EXPECT_EQ(r.status, 1);
    // The listening line comes before the bind is tried, so it appears on standard output even in
    // a run that never gets the port.
    EXPECT_EQ(r.out, banner + "\nListening on INADDR_ANY:" + std::to_string(port) + "\n");
    EXPECT_EQ(r.err, "bind: Address already in use\n");
}

TEST(EndToEnd, StartsWithTheBannerAndAnswersRawAndCurlRequestsWithThe404) {
    TempDir work;
    ServerProcess server(work.path, {});
    EXPECT_EQ(server.out(),
              banner + "\nListening on INADDR_ANY:" + std::to_string(server.port) + "\nLoaded 0 files in bookshelf\n");

    EXPECT_EQ(tcp_exchange(server.port, "GET http://nowhere.example/ HTTP/1.1\r\n\r\n"), expected_404);

    // The skip returns from the test here, after the raw exchange has been checked, so a machine
    // without curl still covers the start-up text and the 404.
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    // With -i curl prints the status line and headers as well, which lets its output be compared
    // with the complete response.
    std::string via_curl = curl_via_proxy(server.port, "-i http://nowhere.example/page");
    EXPECT_EQ(via_curl, expected_404);
    EXPECT_EQ(server.err_past_addresses(), "");
}

TEST(EndToEnd, VerboseConsoleShowsThePeerAndTheSession) {
    TempDir work;
    ServerProcess server(work.path, {"-vv"});
    // The length of the start-up output marks where the session begins, so the text cut off from
    // here on belongs to the one request sent next.
    size_t started = server.out().size();
    tcp_exchange(server.port, "GET /x HTTP/1.1\r\n\r\n");
    std::string console = server.out().substr(started);
    std::string peer = "Incoming Connection from 127.0.0.1:";
    ASSERT_EQ(console.substr(0, peer.size()), peer);
    // The peer's port differs from run to run, so the first line is checked only up to the colon
    // before it, and everything after that line's newline is compared exactly.
    std::string after = console.substr(console.find('\n') + 1);
    EXPECT_EQ(after, expected_console_vv_of_get_x);
}

// Where both streams go to one file (2>&1, the journal), each line stands
// where it was printed: errors between the lines printed before and after them.
TEST(EndToEnd, BothStreamsInOneFileKeepTheOrderPrinted) {
    TempDir work;
    ServerProcess server(work.path, {"-vv"}, [] {
        dup2(1, 2);
        setenv("PAGORA_BOOKSHELF_HOST", "books.example", 1);  // so that another host gets a hint
    });
    const std::string loaded = "Loaded 0 files in bookshelf\n";
    // Start-up is polled for at most 500 times 10 ms, about five seconds. The shelf line is the
    // last one expected, so once it is there the earlier ones can be checked for order.
    for (int waited = 0; waited < 500 && server.out().find(loaded) == std::string::npos; waited++) usleep(10000);
    std::string start = server.out();
    // The banner and where it listens, then where to reach it, then the shelf.
    size_t listening = start.find("\nListening on INADDR_ANY:");
    size_t proxy = start.find("Reader proxy: ");
    size_t owner = start.find("Owner page: ");
    size_t shelf = start.find(loaded);
    ASSERT_NE(shelf, std::string::npos) << start;
    EXPECT_EQ(start.substr(0, banner.size()), banner);
    // find returns npos, the largest size_t, for a line that is missing. As the shelf line is
    // known to be present, this chain of comparisons also fails when one of the other three is
    // absent.
    EXPECT_LT(listening, proxy);
    EXPECT_LT(proxy, owner);
    EXPECT_LT(owner, shelf);

    // The host asked for differs from the books.example set above, so the request matches no route
    // and draws a hint on standard error besides the 404.
    EXPECT_EQ(tcp_exchange(server.port, "GET http://books.lan/bookshelf/default.asp?INDEX=0 HTTP/1.1\r\n\r\n"),
              expected_404);
    std::string session = server.out().substr(start.size());
    const std::string peer = "Incoming Connection from 127.0.0.1:";
    ASSERT_EQ(session.substr(0, peer.size()), peer);
    const std::string target = "GET http://books.lan/bookshelf/default.asp?INDEX=0";
    // The hint goes to standard error while the lines around it go to standard output. It lands
    // between NOT FOUND and the 404 line only if standard output is not held back in a buffer.
    EXPECT_EQ(session.substr(session.find('\n') + 1),
              "buf=" + target + " HTTP/1.1\r\n\r\n\n" + target + " HTTP/1.1\r\n\r\n\n" + target + "\n" + target +
                  " NOT FOUND:\n"
                  "Request for host \"books.lan\" on a bookshelf path; serving \"books.example\" "
                  "(set PAGORA_BOOKSHELF_HOST=books.lan)\n"
                  "\tHTTP/1.1 404 Not Found\n"
                  "Session Ended.\n\n\n");
}

TEST(EndToEnd, TrafficLogHoldsBothDumpsAsSoonAsTheConnectionCloses) {
    TempDir work;
    ServerProcess server(work.path, {"-l", "traffic.log"});
    // The request has 19 bytes and a dump row holds 16, so the second row shows 3 bytes and pads
    // the 13 missing ones with 13 times 3, or 39, blanks. The 26 bytes of the response leave 10
    // for its second row, hence 6 times 3, or 18, blanks.
    EXPECT_EQ(tcp_exchange(server.port, "GET /x HTTP/1.1\r\n\r\n"), expected_404);
    // Read while the server still runs: nothing may wait in a buffer.
    EXPECT_EQ(read_file(work / "traffic.log"),
              "<<<<\n"
              "> 47 45 54 20 2f 78 20 48 54 54 50 2f 31 2e 31 0d GET /x HTTP/1.1.\n"
              "> 0a 0d 0a " +
                  std::string(39, ' ') +
                  "...\n\n"
                  ">>>>\n"
                  "< 48 54 54 50 2f 31 2e 31 20 34 30 34 20 4e 6f 74 HTTP/1.1 404 Not\n"
                  "< 20 46 6f 75 6e 64 0d 0a 0d 0a " +
                  std::string(18, ' ') + " Found....\n\n");
}

TEST(EndToEnd, ConsoleLinesAppearWhilePrintedNotAtTheEndOfTheConnection) {
    TempDir work;
    ServerProcess server(work.path, {"-vv"});
    int s = connect_loopback(server.port);
    // The server now waits for request bytes; the peer line was printed before.
    bool seen = false;
    for (int waited = 0; waited < 200 && !seen; waited++) {
        seen = server.out().find("Incoming Connection from 127.0.0.1:") != std::string::npos;
        if (!seen) usleep(10000);
    }
    // The socket is closed only after the polling. Closing it sooner would end the connection, and
    // output written at that point could pass for output written in time.
    close(s);
    EXPECT_TRUE(seen) << "the console line is still held in a buffer";
}

}  // namespace

namespace {

// What comes from the network, a book's header or a file name reaches the
// console with its control bytes shown as \x and two hex digits; the traffic
// log keeps the exact bytes.
TEST(EndToEnd, ControlBytesReachTheConsoleEscapedAndTheLogExact) {
    TempDir work;
    make_dir(work / "shelf");
    // Escape, bell and delete bytes are planted in the file name, the identifier and the title. A
    // hex escape in C++ swallows every hex digit that follows it, so each one here is followed by
    // a character that is not a hex digit; keep that when changing the strings.
    write_imp(work / "shelf/a\x1b[1m.imp", {"x\x07y", "c", "s", "Ti\x7ftle", "l", "m", "f"});
    ServerProcess server(work.path, {"-vv", "-l", "traffic.log"});
    const std::string request = "GET http://nowhere.example/\x1b[2J\x01 HTTP/1.1\r\n\r\n";
    EXPECT_EQ(tcp_exchange(server.port, request), expected_404);
    // The server is stopped before its output and log are read, so nothing more can be added to
    // either while they are checked.
    server.stop();
    const std::string out = server.out(), err = server.err_past_addresses();
    for (const std::string shown :
         {"Id       : x\\x07y\n", "Title    : Ti\\x7ftle\n", "GET http://nowhere.example/\\x1b[2J\\x01 NOT FOUND:\n"}) {
        EXPECT_NE(out.find(shown), std::string::npos) << shown;
    }
    EXPECT_NE(err.find("shelf/a\\x1b[1m.imp: identifier \"x\\x07y\" contains a blank or control character"),
              std::string::npos)
        << err;
    for (const std::string &console : {out, err}) {
        for (char c : console) {
            // Where char is signed, bytes from 0x80 up are negative and would count as less than
            // 0x20. The cast keeps them out of the check, which is about control bytes and delete
            // only.
            auto byte = static_cast<unsigned char>(c);
            EXPECT_FALSE((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7f)
                << "a control byte reached the console";
        }
    }
    std::vector<Dump> dumps = decode_log(read_file(work / "traffic.log"));
    ASSERT_FALSE(dumps.empty());
    EXPECT_EQ(dumps[0].bytes, request);
}

// A CR that no LF follows takes the owner's terminal back to the line's start,
// so that a request can be written over with another; a C1 control (U+009B
// acts as ESC [) reaches it raw as UTF-8 or as a byte of its own. Each is
// shown escaped, also where stdio hands a long line over in pieces that part
// its bytes, while CR LF and UTF-8's characters, whose later bytes may lie in
// 0x80 to 0x9F, are shown as they came.
TEST(EndToEnd, ALoneCrAndC1ControlsReachTheConsoleEscaped) {
    TempDir work;
    ServerProcess server(work.path, {"-vv"});
    // At -vv the head is shown twice: after "buf=", then on its own.
    auto expect_shown = [&](const std::string &head, const std::string &shown, const std::string &what) {
        EXPECT_EQ(tcp_exchange(server.port, head), expected_404) << what;
        const std::string out = server.out();
        const size_t last = out.rfind("buf=");
        EXPECT_NE(out.find("buf=" + shown + "\n" + shown + "\n"), std::string::npos)
            << what << ": " << (last == std::string::npos ? out : out.substr(last, 120));
    };
    const std::string line = "GET http://nowhere.example/ HTTP/1.1";
    expect_shown(line + "\rGET http://bank.example/ HTTP/1.1\r\n\r\n",
                 line + "\\x0dGET http://bank.example/ HTTP/1.1\r\n\r\n", "a request written over with another");

    struct Case {
        const char *name;
        std::string sent, shown;  // at most 4 bytes sent: see parted_at
    };
    const Case cases[] = {
        {"a CR alone", "a\rb", "a\\x0db"},
        {"CR LF", "a\r\nb", "a\r\nb"},
        {"CR CR LF", "\r\r\nb", "\\x0d\r\nb"},
        {"CSI as UTF-8",
         "\xc2\x9b"
         "2",
         "\\xc2\\x9b"
         "2"},
        {"U+0080 as UTF-8", "\xc2\x80", "\\xc2\\x80"},
        {"U+00A0 as UTF-8, just past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        {"a lone 0x9B",
         "a\x9b"
         "b",
         "a\\x9b"
         "b"},
        {"a lone 0x82 after a character cut short", "\xe2\x82x", "\xe2\\x82x"},
        {"0x80 and 0x9B in an overlong form", "\xe0\x80\x9b", "\xe0\\x80\\x9b"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"a 3-byte character with 0x82 in it", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"a 4-byte character with 0x9F, 0x98 and 0x80 in it", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"ESC, BEL, DEL and TAB", "\x1b\x07\x7f\t", "\\x1b\\x07\\x7f\t"},
    };
    // A head that fills what is read of it reaches the console's "buf=" line
    // in pieces of stdio's buffer, the first BUFSIZ bytes long: 4 bytes of
    // the head come after it.
    const size_t parted_at = BUFSIZ - std::string_view("buf=").size();
    for (const Case &c : cases) {
        expect_shown(line + c.sent + "\r\n\r\n", line + c.shown + "\r\n\r\n", c.name);
        for (size_t before = 1; before < c.sent.size() && before <= 3; before++) {
            const std::string lead = line + "\r\nX: " + std::string(parted_at - before - line.size() - 5, 'p');
            const std::string tail(request_max - parted_at + before - c.sent.size(), 'q');
            expect_shown(lead + c.sent + tail, lead + c.shown + tail,
                         std::string(c.name) + ", parted after " + std::to_string(before));
        }
    }
}

}  // namespace

namespace {

// Right after it listens, standard error says what to set on the reader and
// where the owner page is, with the port bound: the one the system chose for
// -p 0 too.
TEST(EndToEnd, StartUpSaysWhereToReachTheServer) {
    TempDir work;
    ServerProcess server(work.path, {"-p", "0"});
    std::string err = server.err();
    for (int tries = 0; tries < 500 && err.find("Owner page: ") == std::string::npos; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        err = server.err();
    }
    const size_t owner = err.find("Owner page: http://");
    ASSERT_NE(owner, std::string::npos) << err;
    const size_t colon = err.find(':', owner + 19), slash = err.find("/\n", colon);
    ASSERT_NE(slash, std::string::npos) << err;
    const std::string port = err.substr(colon + 1, slash - colon - 1);
    ASSERT_NE(port, "0");
    const std::vector<std::string> addresses = ipv4_addresses_but_loopback();
    std::string expected;
    for (const std::string &address : addresses) expected += "Reader proxy: " + address + " port " + port + "\n";
    expected +=
        "Owner page: http://" + (addresses.empty() ? std::string("127.0.0.1") : addresses[0]) + ":" + port + "/\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(tcp_exchange(std::stoi(port), "GET http://x/ HTTP/1.1\r\n\r\n"), expected_404) << "not the port bound";
}

TEST(EndToEnd, ClosedStandardStreamsNeverCarryConsoleTextToClientsOrTheLog) {
    struct Case {
        const char *name;
        std::vector<int> closed;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"input and output closed", {0, 1}, {"-vv"}},
        {"all three closed, with a log", {0, 1, 2}, {"-vv", "-l", "traffic.log"}},
    };
    for (const Case &c : cases) {
        TempDir work;
        // A new descriptor takes the lowest free number. With 0, 1 or 2 closed, a client's socket
        // or the log could therefore become standard output or standard error and receive the
        // console text that -vv produces.
        ServerProcess server(work.path, c.args, [&] {
            for (int fd : c.closed) close(fd);
        });
        EXPECT_EQ(tcp_exchange(server.port, request_404), expected_404) << c.name;
        // A second one, after the console has had its say about the first.
        EXPECT_EQ(tcp_exchange(server.port, request_404), expected_404) << c.name;
        EXPECT_EQ(server.stop(), 0) << c.name;
        // Only the case with a log has more than one argument. Its file must hold the two
        // exchanges and nothing else, so a single console line written into it fails the
        // comparison.
        if (c.args.size() > 1) {
            const std::string exchange = expected_dump(1, request_404) + expected_dump(0, expected_404);
            EXPECT_EQ(read_file(work / "traffic.log"), exchange + exchange) << c.name;
        }
    }
}

TEST(EndToEnd, AFailingTrafficLogSaysSoOnceAndServingGoesOnWithTheLogAnExactPrefix) {
    struct Case {
        const char *name;
        const char *log;    // the -l argument
        rlim_t file_limit;  // RLIMIT_FSIZE of the server; 0 for none
        const char *line;
    };
    // /dev/full can be opened but fails every write with ENOSPC, so the server starts normally and
    // meets the error at its first dump. The other log is an ordinary file that accepts its first
    // 1000 bytes.
    const Case cases[] = {
        {"a full device", "/dev/full", 0, "traffic log: No space left on device\n"},
        {"a file that reaches its size limit", "traffic.log", 1000, "traffic log: File too large\n"},
    };
    for (const Case &c : cases) {
        TempDir work;
        // Standard output to nowhere, so that only the log meets the file limit.
        ServerProcess server(work.path, {"-l", c.log}, [&] {
            int none = open("/dev/null", O_RDWR);
            dup2(none, 0);
            dup2(none, 1);
            if (c.file_limit) {
                // By default SIGXFSZ ends the process. Both the ignored signal and the limit
                // survive an exec, so they can be set before the binary runs.
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                rlimit limit{c.file_limit, c.file_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
        });
        std::string full_log;
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(tcp_exchange(server.port, request_404), expected_404) << c.name << ", exchange " << k;
            full_log += expected_dump(1, request_404) + expected_dump(0, expected_404);
        }
        EXPECT_EQ(server.stop(), 0) << c.name;
        // An exact match shows that the failure is reported once, although the log is out of use
        // for the exchanges that follow.
        EXPECT_EQ(server.err_past_addresses(), c.line) << c.name;
        if (c.file_limit) {
            // If the eight exchanges came to no more than the limit, the log would never fail and
            // the prefix check would prove nothing.
            ASSERT_GT(full_log.size(), c.file_limit);
            EXPECT_EQ(read_file(work / c.log), full_log.substr(0, c.file_limit)) << c.name;
        }
    }
}

}  // namespace
