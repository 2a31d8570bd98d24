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

// The built pagora binary, started in a working directory on a free loopback
// port, its console going to files.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::string out_path, err_path;
    TempDir console;  // holds the console files, outside the working directory

    // Starts the server with the extra arguments and waits until it listens.
    // env holds "NAME=VALUE" settings added to the server's environment.
    ServerProcess(const std::string &workdir, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {});
    ~ServerProcess();
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    // Standard error past the lines that say where to reach the server.
    std::string err_past_addresses() const { return past_addresses(err()); }
    // Sends SIGTERM and reaps the process.
    void stop();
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

// True once something listens on the loopback port, within 5 s.
bool wait_until_listening(int port);

// A loopback port that was free a moment ago.
int free_port();

// Starts the built binary with args in workdir; in the child, in_child runs
// first (to set up descriptors 0 to 2, say). The pid, for the caller to reap.
pid_t start_binary(const std::string &workdir, const std::vector<std::string> &args,
                   const std::function<void()> &in_child);

// A socket listening on a free loopback port, which goes to *port; -1 when it
// cannot be made. before_bind, when given, gets the socket first.
int listen_loopback(int *port, const std::function<void(int)> &before_bind = {});

// A TCP connection to 127.0.0.1:port, with a receive buffer of rcvbuf bytes
// from the start when rcvbuf is not 0; throws when it cannot be made.
int connect_loopback(int port, int rcvbuf = 0);

// A TCP connection on loopback, for what a socket pair never does (resets,
// TCP time-outs): {the accepted end, the peer's end}. listening, when given,
// gets the listening socket before the connection is made.
std::pair<int, int> loopback_tcp_pair(const std::function<void(int)> &listening = {});

// Connects to 127.0.0.1:port, sends the bytes, and reads until the server
// closes the connection.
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
