/*
 * Gives the tests their sockets, captured output and running server processes. A ServerProcess
 * forks the built binary with its console sent to files, then polls those files and the kernel's
 * /proc tables until the server is ready; stop and exit_status_within later reap it, and pid is -1
 * once nothing is left to reap. The loopback helpers open plain TCP sockets for in-process tests
 * or for talking to such a server. The server code's settings are process-wide globals, so
 * reset_settings has to put them back between tests.
 */
#include "support.hpp"

#include "bookshelf/bookshelf.hpp"
#include "pagora_config.hpp"
#include "server/server.hpp"
#include "pagora/pagora.hpp"
#include "settings.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Sockets written to after the peer has gone must fail, not end the tests.
const bool sigpipe_ignored = [] {
    // An ignored signal stays ignored across fork and exec, so the binaries started below begin
    // with SIGPIPE ignored too.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A loopback port that was free a moment ago.
int free_port() {
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The port
    // is free again after close, so another process may take it first; ServerProcess::start
    // retries for that reason.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// Starts the built binary with args in workdir; in the child, in_child runs
// first. The pid, for the caller to reap.
pid_t start_binary(const std::string &workdir, const std::vector<std::string> &args,
                   const std::function<void()> &in_child) {
    // Built before the fork. argv only points into the strings of argv_text, which must not change
    // once those pointers are taken; execv needs the closing null.
    std::vector<std::string> argv_text{PAGORA_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Runs before chdir, so relative paths opened in here still count from the parent's
        // working directory.
        in_child();
        if (chdir(workdir.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        // _exit and not exit: the child holds a copy of the parent's stdio buffers and exit
        // handlers, which must not be flushed or run a second time.
        _exit(127);
    }
    return pid;
}

// The caller's in_child comes last, after the console files and the environment are in place, so
// it can still replace descriptors 0 to 2.
pid_t spawn(const std::string &workdir, const std::vector<std::string> &args, const std::string &out_path,
            const std::string &err_path, const std::vector<std::string> &env,
            const std::function<void()> &in_child = {}) {
    return start_binary(workdir, args, [&] {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int none = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || none < 0) _exit(127);
        dup2(none, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string &setting : env) {
            // Splits at the first equals sign, so "A=b=c" sets A to "b=c". Each setting needs one.
            size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        if (in_child) in_child();
    });
}

// The port of a TCP socket that process pid listens on, 0 for none: its
// descriptors' socket inodes looked up in the kernel's table, so that no
// connection is made to find out (a server counts, logs and answers those).
int listening_port_of(pid_t pid) {
    std::vector<std::string> inodes;
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string link = std::filesystem::read_symlink(fd.path(), error).string();
        // "socket:[12345]" has 14 characters: 8 of prefix, then 14 - 9 = 5 of inode, which leaves
        // out the closing bracket. A descriptor closed since the listing sets error and is passed
        // over.
        if (!error && link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl, local address:port, remote address:port, state, queues, timer, retransmits, uid, timeout, inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            constexpr char tcp_listen[] = "0A";
            // The process's connected sockets are in the table as well; the state leaves only a
            // listening one.
            if (state != tcp_listen || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            // The port is in hexadecimal after the colon: "0100007F:2382" gives 0x2382, which is
            // 9090.
            return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return 0;
}

}  // namespace

// Listens on a port of the kernel's choice and stores it in *port, which is left alone on failure
// (-1). before_bind sees the bare socket, in time for options that must be set before it listens.
// The caller closes the descriptor.
int listen_loopback(int *port, const std::function<void(int)> &before_bind) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) return -1;
    if (before_bind) before_bind(ls);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 5) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(ls);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return ls;
}

// A value that one test changes would otherwise still hold in the next, as all tests of a run
// share these globals.
void reset_settings() {
    verbose = 0;
    dummy = 0;
    if (logfile) fclose(logfile);  // a log a test left open
    logfile = nullptr;
    local_port = 9090;
    bookshelf_host = nullptr;
    directory_host = nullptr;
    request_wait_ms = 5000;
    request_head_ms = 30000;
    send_stall_ms = 30000;
    stop_grace_ms = 30000;
    shelf_quiet_ms = 2000;
    shelf_wait_max_ms = 10000;
    shelf_poll_ms = 10000;
    shelf_watch_error = 0;
    impcount = 0;
    index_identifiers();  // of the empty table: nothing of an earlier test is found or listed
    optind = 0;           // glibc: a full reset of getopt
}

namespace {

// Shared by the signal handler and the code it interrupts, hence a type that a handler may write.
volatile sig_atomic_t timer_signals = 0;

}  // namespace

// Runs serve while SIGALRM keeps interrupting it, and returns what the peer received, with the
// number of signals in *signals. The handler is installed without SA_RESTART, so a blocking call
// that is interrupted fails with EINTR where it might otherwise resume unseen.
std::string serve_under_timer_signals(const std::function<void(int)> &serve, int *signals) {
    struct sigaction counting {
    }, previous{};
    counting.sa_handler = [](int) { timer_signals = timer_signals + 1; };
    sigemptyset(&counting.sa_mask);
    sigaction(SIGALRM, &counting, &previous);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // The peer's thread inherits the blocked signal; only the serving side gets it.
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    timer_signals = 0;
    std::string received = serve_over_socketpair("", [&](int s) {
        pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
        // First after 200 microseconds, then every 200: up to about 5000 signals a second.
        itimerval often{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &often, nullptr);
        serve(s);
        // A zero timer disarms it. This must come before the old handler is restored, since
        // SIGALRM by default ends the process.
        itimerval stop{};
        setitimer(ITIMER_REAL, &stop, nullptr);
    });
    sigaction(SIGALRM, &previous, nullptr);
    *signals = timer_signals;
    return received;
}

namespace {

// Redirects the descriptor, not the stream, so direct writes to it are caught too. The first flush
// sends text already buffered to its old place; the second brings what fn left in the buffer into
// the file before the descriptor is switched back.
std::string capture(FILE *stream, const std::function<void()> &fn) {
    TempDir dir;
    std::string path = dir / "captured";
    int fd = fileno(stream);
    fflush(stream);
    int saved = dup(fd);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, fd);
    close(file);
    fn();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    return read_file(path);
}

}  // namespace

std::string capture_stdout(const std::function<void()> &fn) { return capture(stdout, fn); }
std::string capture_stderr(const std::function<void()> &fn) { return capture(stderr, fn); }

ServerProcess::ServerProcess(const std::string &workdir, const std::vector<std::string> &args,
                             const std::vector<std::string> &env) {
    start(workdir, args, env, {});
}

// With an in_child, start does not look at the console files for readiness, as in_child may have
// replaced them; it goes by the listening socket alone.
ServerProcess::ServerProcess(const std::string &workdir, const std::vector<std::string> &args,
                             const std::function<void()> &in_child) {
    start(workdir, args, {}, in_child);
}

// Tries up to five ports and gives each about ten seconds. A child that exits early is taken for a
// lost port and the next one is tried; one that neither exits nor gets ready ends the attempts
// with an exception.
void ServerProcess::start(const std::string &workdir, const std::vector<std::string> &args,
                          const std::vector<std::string> &env, const std::function<void()> &in_child) {
    out_path = console / "stdout";
    err_path = console / "stderr";
    // With -d the fillers are announced after the books: wait for that line.
    bool fillers = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "-p" || arg == "-l") {
            i++;  // its value
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find_first_of("pl") == std::string::npos &&
                   arg.find('d') != std::string::npos) {
            fillers = true;
        }
    }
    const char *ready_line = fillers ? "Expanded to " : "Loaded ";
    // A port taken between the probe and the bind by a parallel test: try another.
    for (int attempt = 0; attempt < 5; attempt++) {
        port = free_port();
        // Placed before args, so a -p among them comes later on the command line; the port is then
        // read back from the kernel's table.
        std::vector<std::string> full{"-p", std::to_string(port)};
        full.insert(full.end(), args.begin(), args.end());
        pid = spawn(workdir, full, out_path, err_path, env, in_child);
        for (int waited = 0; waited < 1000; waited++) {
            // Without a console of its own, listening is all there is to see;
            // with one, the count lines come once it listens and the shelf is
            // loaded.
            int listening = in_child ? listening_port_of(pid) : 0;
            if (listening != 0) {
                port = listening;
                return;
            }
            std::string text = out();
            size_t at = text.find(ready_line);
            // Both parts must be there, the second after the first, so a line that is only half
            // written does not count yet.
            if (!in_child && at != std::string::npos && text.find(" files in bookshelf\n", at) != std::string::npos) {
                listening = listening_port_of(pid);
                if (listening != 0) port = listening;  // another -p in args
                return;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Already reaped: the number may go to another process, so stop must not signal
                // it.
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid > 0) {
            // The destructor does not run for a constructor that throws, so the child has to be
            // ended here.
            stop();
            throw std::runtime_error("server did not start: " + err());
        }
    }
    throw std::runtime_error("server could not bind a port: " + err());
}

ServerProcess::~ServerProcess() { stop(); }

// Polls about once a millisecond until the server sleeps in its epoll wait or has ended. It also
// returns after some 2000 rounds without either, and the caller is not told which it was.
void ServerProcess::wait_until_idle() const {
    if (pid <= 0) return;
    const std::string proc = "/proc/" + std::to_string(pid);
    // Where the kernel does not say what a process sleeps in, a sleep that
    // lasts this long counts as the wait.
    constexpr int unnamed_sleep_ms = 20;
    int asleep_ms = 0;
    for (int waited = 0; waited < 2000; waited++) {
        std::string stat = read_file(proc + "/stat");
        // The process name stands in parentheses and may itself contain some, so the last one
        // counts: in "42 (a) b) S 1" the state is two characters after it.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return;  // gone
        char state = stat[close_paren + 2];
        if (state == 'Z' || state == 'X') return;  // ended: all it wrote is there
        if (state == 'S') {
            std::string wchan = read_file(proc + "/wchan");
            if (wchan.find("epoll") != std::string::npos) return;
            bool unnamed = wchan.empty() || wchan == "0";
            if (unnamed && ++asleep_ms >= unnamed_sleep_ms) return;
        } else {
            // Starts the count anew, so short sleeps between bursts of work do not add up to an
            // idle server.
            asleep_ms = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Drops the address lines at the start only; the first other line ends the search, and later
// address lines stay. 14 and 12 are the lengths of the two prefixes. A text of nothing but such
// lines gives an empty string.
std::string past_addresses(const std::string &err) {
    const std::string &text = err;
    size_t at = 0;
    while (text.compare(at, 14, "Reader proxy: ") == 0 || text.compare(at, 12, "Owner page: ") == 0) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return text.substr(at);
}

// Returns -1 when nothing is running, so a test may call it and leave the destructor to call it
// again.
int ServerProcess::stop() {
    if (pid <= 0) return -1;
    // A connection a test left open may hold the gentle stop for its grace
    // time: after a moment, the server is killed.
    kill(pid, SIGTERM);
    return exit_status_within(3000);
}

// Gives the exit code, 1000 plus the signal number for a death by signal (SIGTERM, 15, gives
// 1015), or -1 if the process outlived ms and was killed here. Either way it is reaped.
int ServerProcess::exit_status_within(int ms) {
    if (pid <= 0) return -1;
    int status = 0, result = -1;
    for (int waited = 0;; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result = WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
            break;
        }
        if (waited >= ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return result;
}

// Waits without a time limit, so it suits only runs that end by themselves. A death by signal
// gives -1 as the status.
RunResult run_binary(const std::string &workdir, const std::vector<std::string> &args,
                     const std::vector<std::string> &env) {
    TempDir console;
    std::string out_path = console / "stdout", err_path = console / "stderr";
    pid_t pid = spawn(workdir, args, out_path, err_path, env);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
}

int connect_loopback(int port, int rcvbuf, int read_limit_s) {
    return connect_loopback_from(nullptr, port, rcvbuf, read_limit_s);
}

int connect_loopback_from(const char *source, int port, int rcvbuf, int read_limit_s) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP window scale is settled in the handshake. 0 keeps the
    // system's default.
    if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
        // The port stays 0, so only the source address is fixed and the kernel picks the port.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(s);
            throw std::runtime_error("bind failed");
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        throw std::runtime_error("connect failed");
    }
    if (read_limit_s) {
        // A read that gets nothing for this long fails, so a silent server cannot hang the test.
        timeval limit{read_limit_s, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return s;
}

// send may take only part of the text, so it goes on from done. False means the peer no longer
// takes data; an empty text is true without a send.
bool send_text(int s, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes over s and closes it; the caller must not use it afterwards.
std::string exchange_on(int s, std::string_view sent) {
    send_text(s, sent);  // a server that stops reading early has still answered
    std::string received = read_to_eof(s);
    close(s);
    return received;
}

std::string tcp_exchange(int port, std::string_view sent) { return exchange_on(connect_loopback(port), sent); }

// Drops the exit status: a command that failed and one that printed nothing both give an empty
// string.
std::string shell_output(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return {};
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
    pclose(p);
    return text;
}

bool have_curl() { return system("command -v curl >/dev/null 2>&1") == 0; }

// The arguments reach the shell as they are, so the caller does the quoting. The no_proxy
// variables are removed because curl would go round the proxy for hosts they list.
std::string curl_via_proxy(int port, const std::string &arguments) {
    return shell_output("env -u no_proxy -u NO_PROXY curl -s --max-time 10 -x 127.0.0.1:" + std::to_string(port) + " " +
                        arguments);
}

// One thread can do both ends, since the kernel completes connect from the backlog before accept
// is called. on_listening is passed on as before_bind, so it runs before the socket is bound. The
// caller owns both descriptors, the served end first.
std::pair<int, int> loopback_tcp_pair(const std::function<void(int)> &on_listening) {
    int port = 0;
    int listening = listen_loopback(&port, on_listening);
    if (listening < 0) throw std::runtime_error("cannot listen on loopback");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(peer);
        close(listening);
        throw std::runtime_error("connect failed");
    }
    int served = accept(listening, nullptr, nullptr);
    close(listening);
    return {served, peer};
}

std::vector<std::string> ipv4_addresses_but_loopback() {
    std::vector<std::string> found;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return found;
    for (ifaddrs *i = all; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) found.push_back(text);
    }
    freeifaddrs(all);
    return found;
}

// Searches a lower-case copy but cuts from the page itself: lowering byte by byte keeps the
// offsets equal, so HREF="/Shelf" is found and gives "/Shelf". All href values come first, then
// the src values, not in page order.
std::vector<std::string> links_of(const std::string &page) {
    std::string lower = page;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> links;
    for (const std::string attribute : {"href=\"", "src=\""}) {
        for (size_t at = lower.find(attribute); at != std::string::npos; at = lower.find(attribute, at)) {
            at += attribute.size();
            size_t end = page.find('"', at);
            // An unclosed quote ends the search for this attribute only.
            if (end == std::string::npos) break;
            links.push_back(page.substr(at, end - at));
            at = end;
        }
    }
    return links;
}
