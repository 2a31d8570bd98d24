// The built binary against clumsy and hostile peers and a hostile start: slow
// and stalled readers, a trickling head, closed standard streams, a console
// that goes away, a failing traffic log, a failing accept. Some of these take
// the server's own 30-second limits; each stays under a minute.
#include "output/output.hpp"

#include "fixtures.hpp"
#include "pagora_config.hpp"
#include "settings.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string bookshelf = "http://" READER_BOOKSHELF_HOST;
const std::string request_404 = "GET http://nowhere.example/ HTTP/1.1\r\n\r\n";

std::string head_200(size_t length, const char *type) {
    return "HTTP/1.1 200 OK\r\nServer: Pagora/0.2\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\n\r\n";
}

// A working directory whose shelf holds one book of 16 MiB: more than the
// socket buffers on both sides hold, so a reader that takes it slowly keeps
// the server waiting the whole time.
struct BigShelf {
    TempDir work;
    std::string book;  // the whole file
    BigShelf() {
        make_dir(work / "shelf");
        book = imp_bytes({"ebook:big", "Atlas", "Maps", "Large", "Wide", "", "Mo"}, body_bytes(16 << 20));
        write_file(work / "shelf/big.imp", book);
    }
    std::string response() const { return head_200(book.size(), "application/x-softbook") + book; }
};

const std::string big_request = "GET " + bookshelf + "/bookshelf/getbook?ebook:big HTTP/1.1\r\n\r\n";

// A connection to 127.0.0.1:port, -1 when none; with a receive buffer of
// rcvbuf bytes from the start when rcvbuf is not 0.
int connect_to(int port, int rcvbuf = 0) {
    int s = -1;
    try {
        s = connect_loopback(port, rcvbuf);
    } catch (const std::exception &) {
        return -1;
    }
    timeval wait{55, 0};  // no read here waits longer; the test then fails
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
}

bool send_text(int s, const std::string &text) {
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A reader with a 4 KiB receive buffer, as the reported one, that has asked
// for the big book; -1 when it could not.
int ask_for_big_book(int port) {
    int s = connect_to(port, 4096);
    if (s >= 0 && !send_text(s, big_request)) {
        close(s);
        return -1;
    }
    return s;
}

TEST(SlowEndToEnd, ASlowReaderGetsALargeBookWholeLongAfterTheStallLimit) {
    BigShelf shelf;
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
    BigShelf shelf;
    ServerProcess server(shelf.work.path, {});
    int stalled = ask_for_big_book(server.port);
    ASSERT_GE(stalled, 0);
    // The next peer is served beside it, at once.
    const auto asked = std::chrono::steady_clock::now();
    int next = connect_to(server.port);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(send_text(next, request_404));
    EXPECT_EQ(read_to_eof(next), response_404);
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
    EXPECT_EQ(received, response_404);
    EXPECT_LT(trickled, 55u) << "the trickling peer held the server for as long as it liked";
}

// Starts the binary in workdir with the arguments after -p port (a free port:
// a server whose console cannot say it listens); in the child, prepare() sets
// up descriptors 0 to 2 before the exec.
pid_t start_server(const std::string &workdir, int port, std::vector<std::string> args,
                   const std::function<void()> &prepare) {
    args.insert(args.begin(), {"-p", std::to_string(port)});
    return start_binary(workdir, args, prepare);
}

// Connects once the server listens; -1 when it never does within 10 s or
// ends first.
int connect_when_listening(pid_t pid, int port) {
    for (int tries = 0; tries < 1000; tries++) {
        int s = connect_to(port);
        if (s >= 0) return s;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

std::string exchange_on(int s, const std::string &sent) {
    if (!send_text(s, sent)) return {};
    std::string got = read_to_eof(s);
    close(s);
    return got;
}

// SIGTERM, then its exit status: 0 when it stopped as it should, 1000 and the
// signal's number when a signal ended it.
int stop_server(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string dumps_of(const std::string &received, const std::string &sent) {
    FILE *saved = logfile;
    logfile = tmpfile();
    record(1, received.data(), received.size());
    record(0, sent.data(), sent.size());
    fflush(logfile);
    rewind(logfile);
    std::string text;
    for (int ch; (ch = fgetc(logfile)) != EOF;) text += static_cast<char>(ch);
    fclose(logfile);
    logfile = saved;
    return text;
}

TEST(ReliabilityEndToEnd, ClosedStandardStreamsNeverCarryConsoleTextToClientsOrTheLog) {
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
        int port = free_port();
        pid_t pid = start_server(work.path, port, c.args, [&] {
            for (int fd : c.closed) close(fd);
        });
        int s = connect_when_listening(pid, port);
        ASSERT_GE(s, 0) << c.name;
        EXPECT_EQ(exchange_on(s, request_404), response_404) << c.name;
        // A second one, after the console has had its say about the first.
        s = connect_when_listening(pid, port);
        ASSERT_GE(s, 0) << c.name;
        EXPECT_EQ(exchange_on(s, request_404), response_404) << c.name;
        EXPECT_EQ(stop_server(pid), 0) << c.name;
        if (c.args.size() > 1) {
            EXPECT_EQ(read_file(work / "traffic.log"),
                      dumps_of(request_404, response_404) + dumps_of(request_404, response_404))
                << c.name;
        }
    }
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

TEST(ReliabilityEndToEnd, AServerWaitingForTheNextConnectionOrForARequestTakesNoProcessorTime) {
    TempDir work;
    int port = free_port();
    pid_t pid = start_server(work.path, port, {}, [] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
    });
    int s = connect_when_listening(pid, port);
    if (s < 0) {
        stop_server(pid);
        FAIL() << "the server ended before it listened";
    }
    EXPECT_EQ(exchange_on(s, request_404), response_404);
    if (processor_time(pid).count() < 0) {
        stop_server(pid);
        GTEST_SKIP() << "no scheduler statistics for the process here";
    }

    std::this_thread::sleep_for(50ms);  // past any brief check after the close
    auto before = processor_time(pid);
    std::this_thread::sleep_for(300ms);
    auto waiting_for_a_connection = processor_time(pid) - before;

    int silent = connect_to(port);
    if (silent < 0) {
        stop_server(pid);
        FAIL() << "no connection to the server";
    }
    std::this_thread::sleep_for(50ms);  // taken, and past the brief check for its request
    before = processor_time(pid);
    std::this_thread::sleep_for(300ms);
    auto waiting_for_a_request = processor_time(pid) - before;
    EXPECT_EQ(exchange_on(silent, request_404), response_404);
    EXPECT_EQ(stop_server(pid), 0);

    EXPECT_LT(waiting_for_a_connection, 30ms) << "the server kept busy with no peer";
    EXPECT_LT(waiting_for_a_request, 30ms) << "the server kept busy waiting for a silent peer";
}

TEST(ReliabilityEndToEnd, AConsoleReaderThatGoesAwayDoesNotEndTheServer) {
    TempDir work;
    TempDir console;
    int port = free_port();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    close(pipe_ends[0]);  // as in `pagora | true`, once true has ended
    std::string err_path = console / "stderr";
    pid_t pid = start_server(work.path, port, {"-v"}, [&] {
        dup2(pipe_ends[1], 1);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
    });
    close(pipe_ends[1]);
    int s = connect_when_listening(pid, port);
    ASSERT_GE(s, 0) << "the server ended before it listened";
    EXPECT_EQ(exchange_on(s, request_404), response_404);
    EXPECT_EQ(stop_server(pid), 0) << "the server did not stop cleanly on SIGTERM";
    EXPECT_EQ(past_addresses(read_file(err_path)), "");
}

TEST(ReliabilityEndToEnd, AFailingTrafficLogSaysSoOnceAndServingGoesOnWithTheLogAnExactPrefix) {
    struct Case {
        const char *name;
        const char *log;    // the -l argument
        rlim_t file_limit;  // RLIMIT_FSIZE of the server; 0 for none
        const char *line;
    };
    const Case cases[] = {
        {"a full device", "/dev/full", 0, "traffic log: No space left on device\n"},
        {"a file that reaches its size limit", "traffic.log", 1000, "traffic log: File too large\n"},
    };
    for (const Case &c : cases) {
        TempDir work;
        TempDir console;
        int port = free_port();
        std::string err_path = console / "stderr";
        pid_t pid = start_server(work.path, port, {"-l", c.log}, [&] {
            int none = open("/dev/null", O_RDWR);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(none, 0);
            dup2(none, 1);
            dup2(err, 2);
            if (c.file_limit) {
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                rlimit limit{c.file_limit, c.file_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
        });
        std::string full_log;
        for (int k = 0; k < 8; k++) {
            int s = connect_when_listening(pid, port);
            ASSERT_GE(s, 0) << c.name;
            EXPECT_EQ(exchange_on(s, request_404), response_404) << c.name << ", exchange " << k;
            full_log += dumps_of(request_404, response_404);
        }
        EXPECT_EQ(stop_server(pid), 0) << c.name;
        EXPECT_EQ(past_addresses(read_file(err_path)), c.line) << c.name;
        if (c.file_limit) {
            ASSERT_GT(full_log.size(), c.file_limit);
            EXPECT_EQ(read_file(work / c.log), full_log.substr(0, c.file_limit)) << c.name;
        }
    }
}

TEST(ReliabilityEndToEnd, AFailingAcceptEndsTheProcessWithStatusOne) {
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

}  // namespace
