#include "server/server.hpp"

#include "bookshelf/bookshelf.hpp"
#include "output/output.hpp"
#include "pages/pages.hpp"
#include "pagora_config.hpp"
#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

// Per-connection state, owned by the loop; handlers get the descriptor as an
// argument.
static int rs = -1;             // the connection being served; the loop closes it
static sockaddr_in incoming{};  // its peer, filled by accept

Route routes[] = {
    {"http://" PAGORA_BOOKSHELF_HOST "/bookshelf/default.asp?", "/bookshelf/default.asp?", false, "BOOKLIST:\n",
     handle_booklist_request},
    {"http://" PAGORA_BOOKSHELF_HOST "/bookshelf/getbook?", "/bookshelf/getbook?", false, "BOOK_REQUEST:\n",
     handle_book_request},
    {"http://" PAGORA_DIRECTORY_HOST "/directory/default.asp", "/directory/default.asp", true, "STORE:\n",
     handle_store_request},
    {"http://" PAGORA_BOOKSHELF_HOST "/authenticate/default.asp", "/authenticate/default.asp", false, "STORE2:\n",
     handle_store_request},
    {"http://" PAGORA_BOOKSHELF_HOST "/content/", "/content/", false, "CONTENT:\n", handle_content_request},
};
const int route_count = sizeof routes / sizeof routes[0];

void build_routes() {
    for (Route &route : routes) {
        const char *host = route.directory ? directory_host : bookshelf_host;
        // Fits: host names are at most host_name_max characters, paths at most route_path_max.
        snprintf(route.prefix, sizeof route.prefix, "http://%s%s", host, route.path);
    }
}

bool is_host_name(std::string_view text) {
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '-' && c != '.') return false;
    }
    if (colon == std::string_view::npos) return true;
    std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

namespace {

constexpr int hinted_max = 16;               // hosts remembered; after that no more hints
char hinted[hinted_max][host_name_max + 1];  // the hosts already hinted at
int hinted_count = 0;

// A target that missed every route but names one of their paths on another
// host is most often a reader that uses other names: say once per host which
// variable would serve it.
void hint_at_host(const char *orl) {
    std::string_view target(orl);
    constexpr std::string_view scheme = "http://";
    if (target.substr(0, scheme.size()) != scheme) return;
    target.remove_prefix(scheme.size());
    size_t slash = target.find('/');
    if (slash == std::string_view::npos) return;
    std::string_view host = target.substr(0, slash);
    std::string_view rest = target.substr(slash);
    if (!is_host_name(host)) return;
    for (const Route &route : routes) {
        if (rest.substr(0, strlen(route.path)) != route.path) continue;
        const char *in_use = route.directory ? directory_host : bookshelf_host;
        if (host == in_use) return;
        for (int i = 0; i < hinted_count; i++) {
            if (host == hinted[i]) return;
        }
        if (hinted_count == hinted_max) return;
        memcpy(hinted[hinted_count], host.data(), host.size());  // fits: a host name is at most host_name_max
        hinted[hinted_count][host.size()] = '\0';
        hinted_count++;
        const char *kind = route.directory ? "directory" : "bookshelf";
        const char *variable = route.directory ? "PAGORA_DIRECTORY_HOST" : "PAGORA_BOOKSHELF_HOST";
        fprintf(stderr, "Request for host \"%.*s\" on a %s path; serving \"%s\" (set %s=%.*s)\n",
                static_cast<int>(host.size()), host.data(), kind, in_use, variable, static_cast<int>(host.size()),
                host.data());
        return;
    }
}

// Lets the processor rest between two looks, without giving it up.
void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

constexpr int brief_check_gap_us = 2;  // between two looks within a window

// Where the request target ends: a space, TAB, CR, LF, VT or FF.
bool is_blank_or_line_end(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// What a peer on this machine takes, at most, for its request after its
// connection is taken, and for its next connection after a close.
static BriefCheck request_check{100};
static BriefCheck connection_check{250};

// The window polls rather than retrying the call itself: a poll takes no lock
// on the socket, so the kernel never has to set arriving packets aside for it.
bool readable_within_brief_check(BriefCheck &check, int fd) {
    if (check.misses > 0 && check.skipped < 1 << check.misses) {
        check.skipped++;
        return false;
    }
    using clock = std::chrono::steady_clock;
    const auto window_end = clock::now() + std::chrono::microseconds(check.window_us);
    pollfd ready{fd, POLLIN, 0};
    bool caught = false;
    for (;;) {
        caught = poll(&ready, 1, 0) > 0;
        const auto now = clock::now();
        if (caught || now >= window_end) break;
        // A few microseconds between looks cost little of the wait and save
        // most of the polls.
        const auto next_look = now + std::chrono::microseconds(brief_check_gap_us);
        while (clock::now() < next_look) pause_processor();
    }
    check.misses = caught ? 0 : std::min(check.misses + 1, brief_check_misses_max);
    check.skipped = 0;
    return caught;
}

int read_quick(int s, char *buf, int length, int timeout, int head_ms) {
    using clock = std::chrono::steady_clock;
    // Taken at the first wait: a head that is all there needs no clock.
    clock::time_point deadline{};
    bool waited = false;
    int total = 0;
    while (total < length) {
        // Bytes that are already there are taken without a wait: a request
        // has mostly arrived by the time it is accepted, so the poll is saved.
        auto want = static_cast<size_t>(length - total);
        ssize_t got = recv(s, buf + total, want, MSG_DONTWAIT);
        if (would_block(got) && !waited) {
            deadline = clock::now() + std::chrono::milliseconds(head_ms);
            waited = true;
        }
        if (would_block(got) && readable_within_brief_check(request_check, s))
            got = recv(s, buf + total, want, MSG_DONTWAIT);
        if (would_block(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) break;
            pollfd waiting{s, POLLIN, 0};
            int ready = poll(&waiting, 1, left < timeout ? static_cast<int>(left) : timeout);
            if (ready == 0) break;
            if (ready < 0) {
                perror("poll");
                break;
            }
            got = recv(s, buf + total, want, MSG_DONTWAIT);
        }
        if (got <= 0) break;
        total += static_cast<int>(got);
        // The head ends at the first blank line; a NUL ends the text early, so
        // the search never looks past one.
        std::string_view text(buf, strnlen(buf, static_cast<size_t>(total)));
        if (text.find("\r\n\r\n") != std::string_view::npos) break;
    }
    return total;
}

void serve_request(int s) {
    char buf[request_max + 1];  // +1 for the closing NUL after a full read
    int method = 0;

    int l = read_quick(s, buf, request_max, request_wait_ms);
    if (logfile) record(1, buf, static_cast<size_t>(l));
    buf[l] = '\0';

    if (verbose >= 2) printf("buf=%s\n", buf);
    if (verbose >= 1) printf("%s\n", buf);

    std::string_view text(buf);  // ends at the first NUL that came, if any
    size_t found = text.find("GET");
    if (found == std::string_view::npos) {
        found = text.find("POST");
        if (found != std::string_view::npos) method = 1;
    }

    if (found == std::string_view::npos) {
        char first_line[1024];  // at most 1,023 characters and the NUL
        size_t n = text.substr(0, text.find('\r')).copy(first_line, sizeof first_line - 1);
        first_line[n] = '\0';
        if (verbose >= 1) printf("%s\n", first_line);
        not_found(s);
        if (verbose >= 2) printf("Session Ended.\n\n\n");
        return;
    }

    // Past "GET" and any one character, or past "POST"; then blanks only.
    size_t start = found + 4;
    if (start > text.size()) start = text.size();
    while (start < text.size() && text[start] == ' ') start++;
    size_t end = start;
    while (end < text.size() && !is_blank_or_line_end(text[end])) end++;
    buf[end] = '\0';
    const char *orl = buf + start;

    if (verbose >= 1) printf("%s %s\n", method ? "POST" : "GET", orl);

    bool routed = false;
    for (int i = 0; i < route_count && !routed; i++) {
        if (strstr(orl, routes[i].prefix) == nullptr) continue;
        // The remainder counts from the start of the target, not from where
        // the prefix was found; a match means the target is at least that long.
        if (verbose >= 1) printf("%s", routes[i].label);
        routes[i].handler(s, orl, orl + strlen(routes[i].prefix));
        routed = true;
    }
    if (!routed) {
        // buf now ends where the target was cut: the method word and target.
        if (verbose >= 1) printf("%s NOT FOUND:\n", buf);
        hint_at_host(orl);
        not_found(s);
    }
    if (verbose >= 2) printf("Session Ended.\n\n\n");
}

void close_connection(int s) {
    // The writes set a zero linger on a peer that stalled: it is reset now,
    // without waiting for it.
    if (forget_given_up(s)) {
        close(s);
        return;
    }
    // A close with unread bytes resets the connection, and the kernel drops
    // what of the response is still queued.
    int unread = 0;
    if (ioctl(s, FIONREAD, &unread) == 0 && unread > 0 && shutdown(s, SHUT_WR) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_wait_ms);
        char scrap[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd waiting{s, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
            if (read(s, scrap, sizeof scrap) <= 0) break;  // the peer's close, or it is gone
        }
    }
    close(s);
}

namespace {

// Errors that Linux reports from accept for a connection that failed before
// it was taken; the listening socket itself is fine, so the loop goes on.
bool accept_error_is_transient(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Errors from accept that mean the process ran out of descriptors or memory
// for a moment: worth another try after a pause.
bool accept_error_is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void serve_connections(int ls) {
    // The listening socket does not block either, so that the wait for the
    // next connection can check briefly before it sleeps.
    int flags = fcntl(ls, F_GETFL);
    if (flags >= 0) fcntl(ls, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        socklen_t incoming_len = sizeof incoming;
        // The peer's address is asked for only when the console shows it.
        sockaddr *peer = verbose >= 2 ? reinterpret_cast<sockaddr *>(&incoming) : nullptr;
        socklen_t *peer_len = peer ? &incoming_len : nullptr;
        // Non-blocking, so that a response write can wait for a slow peer
        // with a limit of its own (see write_quick).
        rs = accept4(ls, peer, peer_len, SOCK_NONBLOCK);
        if (would_block(rs) && readable_within_brief_check(connection_check, ls))
            rs = accept4(ls, peer, peer_len, SOCK_NONBLOCK);
        if (would_block(rs)) {
            pollfd waiting{ls, POLLIN, 0};
            poll(&waiting, 1, -1);  // fails only when interrupted or short of memory: then it looks again
            continue;
        }
        if (rs < 0) {
            if (accept_error_is_transient(errno)) continue;
            if (accept_error_is_shortage(errno)) {
                poll(nullptr, 0, accept_retry_ms);
                continue;
            }
            perror("accept");
            return;
        }
        if (verbose >= 2)
            printf("Incoming Connection from %s:%d\n", inet_ntoa(incoming.sin_addr), ntohs(incoming.sin_port));
        serve_request(rs);
        // Before the close: once the peer sees the end of its response, the
        // console and the log already hold all of it.
        flush_output();
        close_connection(rs);
        rs = -1;
    }
}
