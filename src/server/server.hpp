// The connection loop with its route table, and everything written to a
// connection: response heads, the 404 answer, file bodies and the traffic log.
#pragma once

#include <cstddef>

inline constexpr int request_max = 8192;        // bytes of a request that are read
inline constexpr int request_wait_ms = 5000;    // longest wait for more request bytes
inline constexpr int send_stall_ms = 30000;     // longest wait for a peer to take any response byte

inline constexpr char response_404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
static_assert(sizeof response_404 - 1 == 26, "the 404 response is 26 bytes");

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
// peer's close, an error, a full buffer or a wait of timeout ms; returns the
// byte count.
int read_quick(int s, char *buf, int length, int timeout);

// Reads one request from a connected socket, routes it and writes the whole
// response. Does not close the connection.
void serve_request(int s);

// Closes a served connection. When the peer sent more than was read (the rest
// of a head over request_max, a body), first ends the response and drops those
// bytes until the peer closes, for at most request_wait_ms, so that the close
// does not reset the connection and lose the end of the response.
void close_connection(int s);

// Has the kernel end a TCP connection (one accepted from s, when s listens)
// whose peer took no byte for ms while a response waited: it has gone, or stopped
// reading while staying connected. Every write to it then fails at once.
void limit_send_stall(int s, int ms);

// Accepts and serves connections one at a time until accept fails.
void serve_connections();

// Writes all l bytes to f, dumping them to the traffic log first when one is
// open. Stops quietly on a write error: the peer has gone.
void write_quick(int f, const char *buf, size_t l);

// Appends one hex dump to the traffic log: dir 1 for received, 0 for sent.
void record(int dir, const char *buf, size_t length);

// Sends the 200 head announcing length bytes of the given content type; the
// caller sends the body right after it.
void send_head_200(int out, long long length, const char *type);

// Sends the 200 head and the whole body from memory: as two writes (and two
// sent dumps) when a traffic log is open, else in one writev.
void send_response_200(int out, const char *type, const char *body, size_t length);

// Sends the 404 response.
void not_found(int out);

// Sends at most length bytes of the named file; the 404 response instead when
// it cannot be opened (after a 200 head, that is what the peer then sees).
void copy_file(int out, const char *filename, long long length);

// Flushes the console and the traffic log, so that nothing already served is
// lost when the server is killed.
void flush_output();
