// Helpers of the GoogleTest tests beyond the shared fixtures: settings reset,
// signals during writes, console capture and the built server binary.
#pragma once

#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The five banner lines, as the server prints them first.
inline const std::string expected_banner = "Pagora v" + std::string(expected_wire_version) +
                                           " Build 27-Aug-2008\n"
                                           "Simple eLibrarian for REB1200/EBW1150\n"
                                           "Bookshelf from     \"shelf/\"\n"
                                           "Bookstore from     \"bookstore/index.html\"\n"
                                           "Html content from  \"content/\"\n";

// A request that no route takes, which gets the 404.
inline const std::string request_404 = "GET http://nowhere.example/ HTTP/1.1\r\n\r\n";

// The console at -vv for "GET /x HTTP/1.1" and a blank line, which no route
// takes (after the line that names the peer, when the loop accepted it).
inline const std::string expected_console_vv_of_get_x =
    "buf=GET /x HTTP/1.1\r\n\r\n\n"
    "GET /x HTTP/1.1\r\n\r\n\n"
    "GET /x\n"
    "GET /x NOT FOUND:\n"
    "\tHTTP/1.1 404 Not Found\n"
    "Session Ended.\n\n\n";

// Resets every setting to its start-up value, closing a traffic log that is
// still open, so test order never matters.
void reset_settings();

// The base of every suite that runs server code in this process: each test
// starts and ends with every setting reset.
class SettingsResetTest : public ::testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
};

// Like serve_over_socketpair with nothing sent, while a timer signal without
// SA_RESTART hits the serving side every 200 microseconds, cutting its blocked
// writes short or failing them with EINTR; *signals counts the hits.
std::string serve_under_timer_signals(const std::function<void(int)> &serve, int *signals);

// Runs fn with standard output (or standard error) going to a file; returns
// what it printed there.
std::string capture_stdout(const std::function<void()> &fn);
std::string capture_stderr(const std::function<void()> &fn);

// Standard error past the lines that say where to reach the server, which
// come first at every start.
std::string past_addresses(const std::string &err);

// The built pagora binary, started in a working directory with "-p PORT" for
// a free loopback port before the extra arguments (a later -p wins, and port
// is then the one it listens on), its console going to files.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::string out_path, err_path;
    TempDir console;  // holds the console files, outside the working directory

    // Starts the server with the extra arguments and waits until it has read
    // its shelf. env holds "NAME=VALUE" settings added to its environment.
    ServerProcess(const std::string &workdir, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {});
    // Starts it with in_child run in the child once the console files are in
    // place, to put other things on descriptors 0 to 2 (or close them) or set
    // limits; as its console may then say nothing, this waits only until it
    // listens, without connecting.
    ServerProcess(const std::string &workdir, const std::vector<std::string> &args,
                  const std::function<void()> &in_child);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    // The console so far, once the server sleeps in its loop's wait: a
    // connection's lines may follow its close by a moment.
    std::string out() const {
        wait_until_idle();
        return read_file(out_path);
    }
    std::string err() const {
        wait_until_idle();
        return read_file(err_path);
    }
    // Standard error past the lines that say where to reach the server.
    std::string err_past_addresses() const { return past_addresses(err()); }
    // Sends SIGTERM and reaps the process, killing it when it has not ended
    // within 3 s; its exit status (see exit_status_within).
    int stop();
    // Its exit status once it has ended by itself within ms, 1000 and the
    // signal's number when a signal ended it; -1 when it did not end (it is
    // killed then). Either way it is reaped.
    int exit_status_within(int ms);

private:
    // Waits, for at most 2 s, until the process sleeps in epoll_wait: it
    // writes out the console before every wait.
    void wait_until_idle() const;
    void start(const std::string &workdir, const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::function<void()> &in_child);
};

// Runs the binary to completion with the arguments; returns its exit status
// and console output.
struct RunResult {
    int status;
    std::string out, err;
};
RunResult run_binary(const std::string &workdir, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {});

// The machine's IPv4 addresses but loopback ones, as the owner would read them
// off `ip address`, in the system's order.
std::vector<std::string> ipv4_addresses_but_loopback();

// A socket listening on a free loopback port, which goes to *port; -1 when it
// cannot be made. before_bind, when given, gets the socket first.
int listen_loopback(int *port, const std::function<void(int)> &before_bind = {});

// A TCP connection to 127.0.0.1:port, with a receive buffer of rcvbuf bytes
// from the start when rcvbuf is not 0, whose reads give up after
// read_limit_s seconds when that is not 0 (so that no test hangs); throws
// when it cannot be made.
int connect_loopback(int port, int rcvbuf = 0, int read_limit_s = 0);
// The same from the loopback address source (127.0.0.2, say), so that a test
// can be two peers.
int connect_loopback_from(const char *source, int port, int rcvbuf = 0, int read_limit_s = 0);

// Sends all of text on s; false when the peer did not take it all.
bool send_text(int s, std::string_view text);

// Sends the bytes on s (what the server takes of them), reads until it closes
// the connection, and closes s.
std::string exchange_on(int s, std::string_view sent);

// A TCP connection on loopback, for what a socket pair never does (resets,
// TCP time-outs): {the accepted end, the peer's end}. listening, when given,
// gets the listening socket before the connection is made.
std::pair<int, int> loopback_tcp_pair(const std::function<void(int)> &listening = {});

// exchange_on a new connection to 127.0.0.1:port.
std::string tcp_exchange(int port, std::string_view sent);

// Runs a shell command and returns its standard output.
std::string shell_output(const std::string &command);

// curl with the server at 127.0.0.1:port as its proxy, as the reader uses it;
// arguments are curl's options and URL, quoted for the shell. NO_PROXY in the
// environment must not make it bypass the server.
bool have_curl();
std::string curl_via_proxy(int port, const std::string &arguments);

// The absolute links of an HTML page: the values of its HREF= and SRC=
// attributes, in any letter case.
std::vector<std::string> links_of(const std::string &page);
