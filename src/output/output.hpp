// Everything written to a connection and to the traffic log: response heads,
// the 404 answer, file bodies and the hex dumps of the traffic. A handler is
// given a Request and decides its answer at once into a Reply; the loop sends
// it as the peer takes it.
#pragma once

#include "system/system.hpp"

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// A file body is sent in steps of at most file_step bytes, so that one fast
// reader never holds the others for longer than a step. Every connection
// leaves at most about unsent_max bytes queued in the kernel and not yet sent:
// a peer that reads nothing then pins a small queue, not a whole answer.
inline constexpr size_t file_step = 256 << 10;
inline constexpr int unsent_max = 65536;

// Bounds what connection f leaves unsent to unsent_max; on a socket pair (the
// tests) it changes nothing.
void limit_unsent(int f);

inline constexpr char response_404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
static_assert(sizeof response_404 - 1 == 26, "the 404 response is 26 bytes");

inline constexpr size_t copy_chunk = 4096;       // with a traffic log, file bytes per sent dump
inline constexpr size_t head_size = 256;         // a 200 head with the longest length and type, and its NUL
inline constexpr size_t reply_own_size = 65536;  // a reply's own bytes: a booklist page at its longest
static_assert(copy_chunk <= reply_own_size, "a chunk fits the reply's own bytes");

// Appends pieces to a bounded buffer, for pages put together in place: a
// piece that would pass its end is left out and marks the text as cut.
struct BoundedText {
    char *at;
    size_t left;
    bool cut = false;
    void add(std::string_view piece) {
        if (piece.size() > left) {
            cut = true;
            left = 0;
            return;
        }
        memcpy(at, piece.data(), piece.size());
        at += piece.size();
        left -= piece.size();
    }
    // A number in decimal, written in place; to_chars fails when it lacks room.
    void add(long long number) {
        auto [end, error] = std::to_chars(at, at + left, number);
        if (error != std::errc{}) {
            cut = true;
            left = 0;
            return;
        }
        left -= static_cast<size_t>(end - at);
        at = end;
    }
};

// What a handler is told of the request it answers. The texts point into the
// connection's buffer and stay valid while the handler runs.
struct Request {
    const char *target;     // the whole request target, NUL-ended
    const char *rest;       // the target past the route's path, NUL-ended
    std::string_view host;  // the host the target names; empty when it names none
    in_addr local{};        // this machine's address the connection came in on
    uint16_t local_port = 0;
};

// One answer, decided at once and then sent as the peer takes it: pieces of
// memory (the head, the body or its pieces, a 404), then at most one open
// file. The memory is the reply's own (the head, a page put together in
// own), a constant, or a table that does not change while it is sent.
struct Reply {
    Reply() = default;
    Reply(const Reply &) = delete;  // its parts may point into itself
    Reply &operator=(const Reply &) = delete;

    static constexpr int parts_max = 5;  // the head, three body pieces, a 404
    iovec parts[parts_max];
    // With a traffic log, a part that starts a dump: the dump holds it and
    // the parts up to the next one that starts one.
    bool starts_dump[parts_max];
    int part_count = 0;
    int next_part = 0;         // the first part not sent whole
    bool part_dumped = false;  // the dump that next_part belongs to is written
    char head[head_size];
    UniqueFd file;            // sent after the parts
    long long file_left = 0;  // bytes of it still to send, at most
    // A page a handler put together, or, with a traffic log, the chunk of the
    // file being sent, dumped before its first byte is sent.
    char own[reply_own_size];
    size_t chunk_length = 0, chunk_sent = 0;
    long long bytes_sent = 0;  // all bytes that left, to tell a peer that takes them
};

// Empties a reply for the next answer, closing its file.
void reply_reset(Reply &reply);

// Once decided and before it is sent: 200 when the reply starts with a 200
// head, else 404 (the 404 response, or nothing at all).
int reply_status(const Reply &reply);

// Adds the 200 head announcing length bytes of the given type; false, and the
// 404 response instead, when the type is too long to be one.
bool reply_head_200(Reply &reply, long long length, const char *type);

// The 200 head and a body from memory, the pieces in order as one body (and,
// with a traffic log, two dumps: the head, then the body).
void reply_200(Reply &reply, const char *type, const std::string_view *body_parts, size_t count);
void reply_200(Reply &reply, const char *type, std::string_view body);

// The 200 head for size bytes of the given type, then at most that many bytes
// of the open file, from where it stands.
void reply_file_200(Reply &reply, const char *type, UniqueFd file, long long size);

// Adds the 404 response and says so at -v.
void not_found(Reply &reply);

// Adds at most length bytes of the named file; the 404 response instead when
// it cannot be opened (after a 200 head, that is what the peer then sees).
void copy_file(Reply &reply, const char *filename, long long length);

enum class SendState {
    done,     // all of it went out, or the file ended early
    waiting,  // the peer's side is full, or a step is done: go on when it is writable
    failed,   // the peer has gone
};

// Sends what the connection f takes now, without waiting. With a traffic log,
// each dump is written before the first byte of it is sent, and nothing after
// a write that fails: the log shows what was sent, not the rest.
SendState send_reply_step(int f, Reply &reply);

// Whether a peer still takes its answer: any byte sent, or its send queue
// shrinking, counts as taking; send_stall_ms without either is a stall.
// poll and epoll report a TCP socket writable only once a third of its send
// buffer is free (and half of unsent_max unsent),
// which a slow reader may take minutes to make, so the queue is looked at
// each second.
struct StallWatch {
    long long deadline = 0;   // the peer has stalled when it passes
    long long next_look = 0;  // when to look at the queue again
    long long last_sent = 0;  // the reply's bytes_sent at the last look
    int queued = -1;          // the send queue at the last look; -1 unknown
};
inline constexpr int stall_look_ms = 1000;
void stall_watch_start(StallWatch &watch, int f, const Reply &reply, long long now);
// Looks again; false when the peer has stalled.
bool stall_watch_look(StallWatch &watch, int f, const Reply &reply, long long now);

// Ends a connection whose peer stopped taking bytes: every later write to it
// fails at once, and its close resets it instead of leaving the kernel to
// push the queued bytes.
void give_up_peer(int f);

// Appends one hex dump to the traffic log: dir 1 for received, 0 for sent. The
// first write that fails says "traffic log: <reason>" on standard error once;
// nothing is written after it, so the log stays an exact prefix of the traffic.
void record(int dir, const char *buf, size_t length);

// record for bytes that lie in several pieces of memory: one dump of all of
// them, in order, as if they were one buffer.
void record_parts(int dir, const std::string_view *parts, size_t count);

// Flushes the console and the traffic log, so that nothing already served is
// lost when the server is killed.
void flush_output();
