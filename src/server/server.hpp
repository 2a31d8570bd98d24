// The connection loop and its route table: one connection at a time, one
// request each, handed to the handler whose route matches.
#pragma once

#include <cstddef>

inline constexpr int request_max = 8192;        // bytes of a request that are read
inline constexpr int request_wait_ms = 5000;    // longest wait for more request bytes
// Longest time for a whole head, from the accept: a peer that trickles bytes
// cannot hold the one-connection server for longer. With the lingering close,
// the next peer is served within 35 s.
inline constexpr int request_head_ms = 30000;
inline constexpr int accept_retry_ms = 100;     // pause before accepting again when descriptors or memory ran out

// Every route handler writes one complete response to rs and never closes it.
// orl is the whole request target, request the target past the route prefix.
using Handler = void (*)(int rs, const char *orl, const char *request);

struct Route {
    const char *prefix;  // found anywhere in the target, case-sensitive
    const char *label;   // console line at -v
    Handler handler;
};
extern const Route routes[];     // in match order: the first row found wins
extern const int route_count;

// Reads into buf (cleared first) until the blank line that ends a head, the
// peer's close, an error, a full buffer, a wait of timeout ms, or head_ms after
// the call, whichever comes first; returns the byte count.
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

// Accepts connections on the listening socket ls, non-blocking, and serves
// them one at a time. Returns only when accept fails for good, after saying
// why on standard error; running out of descriptors or memory is waited out.
void serve_connections(int ls);
