// The connection loop and its route table: one connection at a time, one
// request each, handed to the handler whose route matches.
#pragma once

#include "settings.hpp"

#include <cstddef>
#include <string_view>

inline constexpr int request_max = 8192;      // bytes of a request that are read
inline constexpr int request_wait_ms = 5000;  // longest wait for more request bytes
// Longest time for a whole head, from the accept: a peer that trickles bytes
// cannot hold the one-connection server for longer. With the lingering close,
// the next peer is served within 35 s.
inline constexpr int request_head_ms = 30000;
inline constexpr int accept_retry_ms = 100;  // pause before accepting again when descriptors or memory ran out

// Every route handler writes one complete response to rs and never closes it.
// orl is the whole request target, request the target past the route prefix.
using Handler = void (*)(int rs, const char *orl, const char *request);

// The longest route path, "/authenticate/default.asp".
inline constexpr int route_path_max = 25;
// "http://", the host name and the path, and the NUL.
inline constexpr int route_prefix_size = 7 + host_name_max + route_path_max + 1;

struct Route {
    char prefix[route_prefix_size];  // found anywhere in the target, case-sensitive
    const char *path;                // the prefix past "http://" and the host name
    bool directory;                  // on the directory host, else on the bookshelf host
    const char *label;               // console line at -v
    Handler handler;
};
extern Route routes[];  // in match order: the first row found wins; built-in names until build_routes
extern const int route_count;

// Writes the route prefixes for the host names in the settings. Start-up calls
// it once, after the names are read; nothing is built per request.
void build_routes();

// True for a host name as the reader may write one: 1 to 253 letters, digits,
// '-' and '.', optionally followed by ':' and a port of 1 to 5 digits.
bool is_host_name(std::string_view text);

// A peer on the same machine sends its request within microseconds of its
// connection, and its next connection soon after its answer. Sleeping for
// either costs a wake-up, which on a virtual machine takes tens of
// microseconds itself, twice a request. So a wait first polls without
// sleeping, for a window of about what such a peer takes. A peer across a
// network takes milliseconds, which no window catches: after a window that
// caught nothing, 2, 4, ... up to 256 waits in a row go without one, until a
// window catches its event again.
struct BriefCheck {
    int window_us;
    int misses = 0;   // windows in a row that caught nothing, up to brief_check_misses_max
    int skipped = 0;  // waits without a window since the last miss
};
inline constexpr int brief_check_misses_max = 8;  // misses past it skip no more: 1 << 8 waits

// True when fd turned readable within the check's window; false at once when
// the check is left out this time.
bool readable_within_brief_check(BriefCheck &check, int fd);

// Reads into buf until the blank line that ends a head, the peer's close, an
// error, a full buffer, a wait of timeout ms, or head_ms after its first wait
// for bytes, whichever comes first; returns the byte count. Bytes past it are
// left as they were: the caller ends the text.
int read_quick(int s, char *buf, int length, int timeout, int head_ms = request_head_ms);

// Reads one request from a connected socket, routes it and writes the whole
// response. Does not close the connection.
void serve_request(int s);

// Closes a served connection. When the peer sent more than was read (the rest
// of a head over request_max, a body), first ends the response and drops those
// bytes until the peer closes, for at most request_wait_ms, so that the close
// does not reset the connection and lose the end of the response. A peer that
// stalled a response is reset at once: there is nothing left to save.
void close_connection(int s);

// Accepts connections on the listening socket ls (made non-blocking) and
// serves them, non-blocking, one at a time. Returns only when accept fails for
// good, after saying why on standard error; running out of descriptors or
// memory is waited out.
void serve_connections(int ls);
