#include "server/server.hpp"

#include "bookshelf/bookshelf.hpp"
#include "output/output.hpp"
#include "owner/owner.hpp"
#include "pages/pages.hpp"
#include "settings.hpp"

#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

const Route routes[] = {
    {"/bookshelf/default.asp?", false, "BOOKLIST:\n", handle_booklist_request},
    {"/bookshelf/getbook?", false, "BOOK_REQUEST:\n", handle_book_request},
    {"/directory/default.asp", true, "STORE:\n", handle_store_request},
    {"/authenticate/default.asp", false, "STORE2:\n", handle_store_request},
    {"/content/", false, "CONTENT:\n", handle_content_request},
};
const int route_count = sizeof routes / sizeof routes[0];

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

// The host of a target "http://HOST/...", and the rest from its slash; false
// when the target has no such form or HOST is no host name.
bool split_target(std::string_view target, std::string_view *host, std::string_view *rest) {
    constexpr std::string_view scheme = "http://";
    if (target.substr(0, scheme.size()) != scheme) return false;
    target.remove_prefix(scheme.size());
    size_t slash = target.find('/');
    if (slash == std::string_view::npos) return false;
    *host = target.substr(0, slash);
    *rest = target.substr(slash);
    return is_host_name(*host);
}

// The name a route's variable restricts it to; nullptr for any host.
const char *only_host(const Route &route) { return route.directory ? directory_host : bookshelf_host; }

// A target that names a route's path on a host other than the one its
// variable sets is most often a reader that uses other names: say once per
// host which setting would serve it.
void hint_at_host(std::string_view host, const Route &route) {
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
            static_cast<int>(host.size()), host.data(), kind, only_host(route), variable, static_cast<int>(host.size()),
            host.data());
}

// Where the request target ends: a space, TAB, CR, LF, VT or FF.
bool is_blank_or_line_end(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

HeadRead take_head_bytes(int s, char *buf, int length, int *total) {
    while (*total < length) {
        ssize_t got = recv(s, buf + *total, static_cast<size_t>(length - *total), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (would_block(got)) return HeadRead::more;
        if (got <= 0) return HeadRead::ended;
        *total += static_cast<int>(got);
        // The head ends at the first blank line; a NUL ends the text early, so
        // the search never looks past one.
        std::string_view text(buf, strnlen(buf, static_cast<size_t>(*total)));
        if (text.find("\r\n\r\n") != std::string_view::npos) return HeadRead::complete;
    }
    return HeadRead::complete;
}

namespace {

// Where the target starts and ends in text, after the method word that is
// found first ("GET", else "POST") and one character after it, then blanks;
// false when the text holds neither word. *post says which was found.
bool find_target(std::string_view text, size_t *start, size_t *end, bool *post) {
    size_t found = text.find("GET");
    *post = false;
    if (found == std::string_view::npos) {
        found = text.find("POST");
        if (found == std::string_view::npos) return false;
        *post = true;
    }
    // Past "GET" and any one character, or past "POST"; then blanks only.
    size_t at = found + 4;
    if (at > text.size()) at = text.size();
    while (at < text.size() && text[at] == ' ') at++;
    *start = at;
    while (at < text.size() && !is_blank_or_line_end(text[at])) at++;
    *end = at;
    return true;
}

// A head with no method word: its first line is what it asked for.
void answer_without_method(std::string_view text, Reply &reply, Exchange &exchange) {
    char first_line[1024];  // at most 1,023 characters and the NUL
    size_t n = text.substr(0, text.find('\r')).copy(first_line, sizeof first_line - 1);
    first_line[n] = '\0';
    if (verbose >= 1) printf("%s\n", first_line);
    set_asked(exchange, first_line);
    not_found(reply);
}

// A route takes a target that starts with "http://", a host name and its
// path; a set variable keeps its routes to its own name. The 404 when none
// takes it; text is the method word and the target, for its console line.
void walk_routes(const char *text, Request &request, Reply &reply) {
    std::string_view host, rest;
    const Route *hinted_route = nullptr;
    if (split_target(request.target, &host, &rest)) {
        for (const Route &route : routes) {
            if (rest.substr(0, strlen(route.path)) != route.path) continue;
            const char *only = only_host(route);
            if (only != nullptr && host != only) {
                if (hinted_route == nullptr) hinted_route = &route;
                continue;
            }
            if (verbose >= 1) printf("%s", route.label);
            note_host(host);
            request.host = host;
            request.rest = rest.data() + strlen(route.path);
            route.handler(reply, request);
            return;
        }
    }
    if (verbose >= 1) printf("%s NOT FOUND:\n", text);
    if (hinted_route != nullptr) hint_at_host(host, *hinted_route);
    not_found(reply);
}

}  // namespace

void decide_reply(Connection &c) {
    char *buf = c.buf;
    if (logfile) record(1, buf, static_cast<size_t>(c.received));
    buf[c.received] = '\0';

    if (verbose >= 2) printf("buf=%s\n", buf);
    if (verbose >= 1) printf("%s\n", buf);

    std::string_view text(buf);  // ends at the first NUL that came, if any
    size_t start = 0, end = 0;
    bool post = false;
    if (!find_target(text, &start, &end, &post)) {
        answer_without_method(text, c.reply, c.exchange);
        return;
    }
    buf[end] = '\0';
    const char *orl = buf + start;

    if (verbose >= 1) printf("%s %s\n", post ? "POST" : "GET", orl);
    set_asked(c.exchange, orl);

    Request request{orl, orl, {}, c.local, c.local_port};
    // What a browser sends for http://machine:port/: the owner page.
    if (strcmp(orl, "/") == 0) {
        c.exchange.owner_page = true;
        if (verbose >= 1) printf("OWNER:\n");
        request.rest = orl + 1;
        handle_owner_request(c.reply, request);
        return;
    }
    // buf now ends where the target was cut: the method word and target.
    walk_routes(buf, request, c.reply);
}
