// The faster ways of reading and writing give the same bytes as the plain
// ones: a head and body in one writev, a head sent with MSG_MORE, a read that
// skips the wait when bytes are there, booklist lines put together without
// printf, and the identifier search that rules out entries by two bytes.
#include "bookshelf/bookshelf.hpp"
#include "pagora/pagora.hpp"
#include "pagora_config.hpp"
#include "server/server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class FastPathsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
    static std::string text_of(FILE *f) {
        fflush(f);
        rewind(f);
        std::string text;
        for (int ch; (ch = fgetc(f)) != EOF;) text += static_cast<char>(ch);
        return text;
    }
};

std::string head_200(size_t length, const std::string &type) {
    return "HTTP/1.1 200 OK\r\nServer: Pagora/0.2\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\n\r\n";
}

std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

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

TEST_F(FastPathsTest, HeadAndBodyInOneWritevArriveWhole) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{65535}, size_t{3} << 20}) {
        const std::string body = pattern(size);
        const std::string expected = head_200(size, "text/x-booklist") + body;
        auto send = [&](int s) { send_response_200(s, "text/x-booklist", body.data(), body.size()); };
        // Megabytes through a 16 KiB send buffer would only make the test slow.
        if (size <= 65535) {
            EXPECT_TRUE(over_small_tcp_buffers(send) == expected) << size << " bytes over TCP";
        }
        EXPECT_TRUE(serve_over_socketpair("", send) == expected) << size << " bytes over a socket pair";
    }
}

TEST_F(FastPathsTest, HeadAndBodyInOneWritevCompleteWritesCutShortBySignals) {
    // Some calls return within the head or the body, some fail with EINTR.
    const std::string body = pattern(32 << 20);
    int signals = 0;
    std::string received = serve_under_timer_signals(
        [&](int s) { send_response_200(s, "application/x-softbook", body.data(), body.size()); }, &signals);
    EXPECT_GT(signals, 0) << "no writev was interrupted; the test proves nothing";
    EXPECT_TRUE(received == head_200(body.size(), "application/x-softbook") + body) << received.size() << " bytes";
}

TEST_F(FastPathsTest, WithALogTheHeadAndBodyAreStillTwoDumpsOfTheSameBytes) {
    const std::string body = pattern(5000);
    const std::string head = head_200(body.size(), "text/x-booklist");
    // What two write_quick calls dump, the way the booklist was sent before.
    logfile = tmpfile();
    record(0, head.data(), head.size());
    record(0, body.data(), body.size());
    const std::string expected_log = text_of(logfile);
    fclose(logfile);

    logfile = tmpfile();
    std::string received = over_small_tcp_buffers([&](int s) { send_response_200(s, "text/x-booklist", body.data(), body.size()); });
    EXPECT_TRUE(received == head + body);
    EXPECT_EQ(text_of(logfile), expected_log);
}

TEST_F(FastPathsTest, AHeadSentWithMoreToComeLeavesWithWhatFollowsOrAtTheClose) {
    TempDir dir;
    const std::string book = pattern(100000);
    write_file(dir / "book.imp", book);
    write_file(dir / "empty.imp", "");
    const std::string type = "application/x-softbook";
    struct Case {
        const char *name;
        std::string file;
        long long length;
        std::string expected;
    };
    const Case cases[] = {
        {"a body through sendfile", dir / "book.imp", 100000, head_200(100000, type) + book},
        {"the 404 response after the head", dir / "missing.imp", 10, head_200(10, type) + response_404},
        {"nothing after the head: the close sends it", dir / "empty.imp", 10, head_200(10, type)},
    };
    for (bool logged : {false, true}) {
        for (const Case &c : cases) {
            if (logged) logfile = tmpfile();
            std::string received = over_small_tcp_buffers([&](int s) {
                send_head_200(s, c.length, type.c_str());
                copy_file(s, c.file.c_str(), c.length);
            });
            EXPECT_TRUE(received == c.expected) << c.name << (logged ? " (logged)" : "");
            if (logged) {
                // The head's dump, then one of every 4,096 bytes that followed.
                std::string log = text_of(logfile);
                fclose(logfile);
                logfile = tmpfile();
                for (size_t at = 0, head = head_200(static_cast<size_t>(c.length), type).size(); at < received.size();) {
                    size_t n = at == 0 ? head : std::min<size_t>(4096, received.size() - at);
                    record(0, received.data() + at, n);
                    at += n;
                }
                EXPECT_EQ(log, text_of(logfile)) << c.name;
                fclose(logfile);
                logfile = nullptr;
            }
        }
    }
}

TEST_F(FastPathsTest, ReadQuickTakesBytesAlreadyThereAndStillWaitsOnANonSocket) {
    // Everything there before the call: read at once, the same bytes.
    std::string head = "GET http://a/ HTTP/1.1\r\n\r\n";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    char buf[request_max + 1];
    EXPECT_EQ(read_quick(pair[0], buf, request_max, 1000), static_cast<int>(head.size()));
    EXPECT_EQ(std::string(buf), head);
    close(pair[0]);
    close(pair[1]);

    // A pipe is no socket: the wait and the read still work on it.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(read_quick(pipe_fds[0], buf, request_max, 50), 0) << "nothing written: the wait times out";
    ASSERT_EQ(write(pipe_fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(read_quick(pipe_fds[0], buf, request_max, 1000), static_cast<int>(head.size()));
    EXPECT_EQ(std::string(buf), head);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(FastPathsTest, DownloadsFindTheSameEntryAsAStrcmpOfEveryIdentifier) {
    const std::string long_id(255, 'x');
    const std::vector<std::string> ids = {
        "ebook:guid-0001", "ebook:guid-0011", "ebook:guid-1001", "ebook:guid-001", "ebook:guid-00011",
        "ebook:guid-0001", "", "x", long_id, long_id.substr(0, 254) + "y", "ebook:guid-0001\t", "Ebook:guid-0001"};
    impcount = 0;
    for (const std::string &id : ids) {
        Imp &imp = imps[impcount];
        imp = Imp{};
        memcpy(imp.id, id.c_str(), id.size() + 1);
        snprintf(imp.filename, sizeof imp.filename, "entry-%d", impcount);
        impcount++;
    }
    std::vector<std::string> requests = ids;
    for (const std::string &more : std::vector<std::string>{"ebook:guid-", "ebook:guid-0002", "ebook:guid-1", "y",
                                                            long_id + "x", long_id + long_id}) {
        requests.push_back(more);
    }
    verbose = 1;
    for (const std::string &request : requests) {
        int expected = -1;
        for (int i = 0; i < impcount && expected < 0; i++) {
            if (strcmp(imps[i].id, request.c_str()) == 0) expected = i;
        }
        std::string console = capture_stdout(
            [&] { serve_over_socketpair("", [&](int s) { handle_book_request(s, "", request.c_str()); }); });
        std::string line = expected < 0 ? request + " not found\n" : "\tServing entry-" + std::to_string(expected) + " 0 bytes\n";
        EXPECT_EQ(console.substr(0, line.size()), line) << "request of " << request.size() << " bytes: " << request;
    }
}

// The page as printf would make it, line by line, with the same rules for a
// line that does not fit its 1,024-byte area or the page.
std::string page_by_printf(int start, int maxlength) {
    std::string page = "1\r\n";
    for (int i = start < 0 ? 0 : start, left = maxlength; i < impcount && left > 0; i++, left--) {
        const Imp &imp = imps[i];
        char line[booklist_line_size];
        int n = format_text(line, sizeof line,
                            "None:%s\t%s\t%s\t%s\t%lld\thttp://" PAGORA_BOOKSHELF_HOST "/bookshelf/getbook?%s\t1\t17\r\n",
                            imp.id, imp.title, imp.first, imp.category, imp.size, imp.id);
        if (n < 0) break;
        if (page.size() + static_cast<size_t>(n) + sizeof "\r\n\r\n" > booklist_page_size) break;
        page.append(line, static_cast<size_t>(n));
    }
    return page + "\r\n\r\n";
}

TEST_F(FastPathsTest, BooklistPagesAreThoseThatPrintfWouldMake) {
    std::mt19937 random(20080827);
    auto text = [&](char (&field)[imp_text]) {
        // Mostly short, sometimes up to the 255-character limit; any byte but NUL.
        size_t n = random() % 4 == 0 ? random() % 256 : random() % 40;
        for (size_t i = 0; i < n; i++) field[i] = static_cast<char>(1 + random() % 255);
        field[n] = '\0';
    };
    const long long sizes[] = {0, 7, 12345, 2147483647LL, 3221225472LL, -1, -9223372036854775807LL - 1};
    impcount = 0;
    for (int i = 0; i < imp_capacity; i++) {
        Imp &imp = imps[impcount++];
        imp = Imp{};
        text(imp.id);
        text(imp.category);
        text(imp.title);
        text(imp.first);
        imp.size = random() % 3 == 0 ? sizes[random() % std::size(sizes)] : static_cast<long long>(random());
    }
    static char page[booklist_page_size];
    for (int round = 0; round < 2000; round++) {
        int start = static_cast<int>(random() % (imp_capacity + 20)) - 10;
        int maxlength = static_cast<int>(random() % 600) - 5;
        int l = build_booklist_page(page, start, maxlength);
        ASSERT_EQ(std::string(page, static_cast<size_t>(l)), page_by_printf(start, maxlength))
            << "INDEX=" << start << "&REQUEST=" << maxlength;
        ASSERT_EQ(page[l], '\0');
    }
}

}  // namespace
