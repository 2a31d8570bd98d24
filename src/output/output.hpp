// Everything written to a connection and to the traffic log: response heads,
// the 404 answer, file bodies and the hex dumps of the traffic. A handler
// decides its answer at once into a Reply; the loop sends it as the peer
// takes it.
#pragma once

#include "system/system.hpp"

#include <sys/types.h>
#include <sys/uio.h>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

// A file body larger than file_queued_whole_max keeps at most about this many
// bytes queued and not yet sent. Queued beyond what the reader's window
// takes, the kernel sends the rest as the reader's acknowledgements come in,
// on the reader's processor and after its reads; kept this low, each next
// sendfile sends it, beside the reader: such downloads over loopback take
// about a quarter less time, and a slow reader holds a small queue instead of
// megabytes.
inline constexpr int file_unsent_max = 65536;
// A body up to this size (the largest send buffer Linux gives a socket by
// default, which a loopback connection has from its start) is queued whole
// by one sendfile, and the kernel sends it as the reader takes it: kept to
// the mark, it took a sendfile and a wake-up for every 32 to 64 KiB, and a
// 1 MiB download about a fifth more processor time. A body queued whole is
// corked, so it leaves in full segments and its last part with the close.
// Uncorked, the short ends of sendfile's 64 KiB pieces leave on their own
// whenever the reader has taken all before them (a 1 MiB download: 48 to 51
// segments both ways, corked 39), and over loopback every segment costs its
// sender the reader's side of it too: in whole benchmark runs a 1 MiB
// download took up to a fifth more processor time than the most frugal
// peer's uncorked and a twentieth less corked, at up to a tenth less speed,
// and a 512 KiB one a fifth less corked. Across a network, where every
// segment is full either way, only the tail's differs. A body kept to the
// mark is never corked: the socket wakes the loop only once less than half
// the mark is unsent, and a corked tail of up to a segment (64 KiB over
// loopback) would wait out the cork's 200 ms.
inline constexpr long long file_queued_whole_max = 4 << 20;
// A body kept to the mark is sent one step of at most this many bytes a
// wake-up, and the loop goes round its other connections in between. Left to
// run while the reader keeps up, one sendfile moved about a megabyte at a
// time, and a 64 MiB download over loopback took about a fifth more
// processor time and ran about a fifth slower than in steps of 256 KiB (on a
// loaded host, where every download ran at a third of the speed, the steps
// ran up to a tenth slower); nor does one fast reader hold the others for
// longer than a step.
inline constexpr size_t file_marked_step = 256 << 10;

inline constexpr char response_404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
static_assert(sizeof response_404 - 1 == 26, "the 404 response is 26 bytes");

inline constexpr size_t copy_chunk = 4096;  // with a traffic log, file bytes per sent dump
// Files up to this size are read into the reply and leave with their head in
// one write, which costs less than a head and a sendfile and, like every
// answer from memory, waits for the close to leave in one segment with it.
inline constexpr size_t small_file_max = 16384;
inline constexpr size_t head_size = 256;         // a 200 head with the longest length and type, and its NUL
inline constexpr size_t reply_own_size = 65536;  // a reply's own bytes: a booklist page at its longest
inline constexpr size_t asked_max = 160;         // what an exchange asked for, as the owner page shows it
static_assert(small_file_max <= reply_own_size && copy_chunk <= reply_own_size, "both fit the reply's own bytes");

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

// One answer, decided at once and then sent as the peer takes it: pieces of
// memory (the head, the body or its pieces, a 404), then at most one open
// file. The memory is the reply's own (the head) or a table that does not
// change while it is sent.
struct Reply {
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
    // Set at the file's first byte: queued whole and corked, or kept to
    // the mark and sent in steps.
    enum class FileSocket : unsigned char { unset, whole, marked } file_socket = FileSocket::unset;
    // The reply's own bytes: a page a handler put together, a small file read
    // whole, or, with a traffic log, the chunk of the file being sent, each
    // one dumped before its first byte is sent.
    char own[reply_own_size];
    size_t chunk_length = 0, chunk_sent = 0;
    long long bytes_sent = 0;  // all bytes that left, to tell a peer that takes them
    // A table the body points into counts the replies that do, so that it is
    // not written again while they are sent; nullptr for none.
    int *pinned = nullptr;

    // The exchange, for the owner page: who asked, on which address of this
    // machine, for what, and the status decided.
    in_addr local{}, peer{};
    uint16_t local_port = 0, peer_port = 0;
    char asked[asked_max + 1] = "";  // the target, or the first line when there is none; cut to fit
    int status = 0;                  // 200 or 404 once decided
    bool recorded = true;            // false for the owner page's own answers
};

// Empties a reply for the next answer, closing its file.
void reply_reset(Reply &reply);

// Adds the 200 head announcing length bytes of the given type; false, and the
// 404 response instead, when the type is too long to be one.
bool reply_head_200(Reply &reply, long long length, const char *type);

// The 200 head and a body from memory, the pieces in order as one body (and,
// with a traffic log, two dumps: the head, then the body).
void reply_200(Reply &reply, const char *type, const std::string_view *body_parts, size_t count);
void reply_200(Reply &reply, const char *type, std::string_view body);

// The 200 head for size bytes of the given type, then at most that many bytes
// of the open file, from where it stands. A small file is read into the
// reply's own bytes at once: what was read (empty for one sent later).
std::string_view reply_file_200(Reply &reply, const char *type, UniqueFd file, long long size);

// Adds the 404 response and says so at -v.
void not_found(Reply &reply);

// Adds at most length bytes of the named file; the 404 response instead when
// it cannot be opened (after a 200 head, that is what the peer then sees).
void copy_file(Reply &reply, const char *filename, long long length);

enum class SendState {
    done,     // all of it went out, or the file ended early
    waiting,  // the peer's side is full: try again when it takes more
    failed,   // the peer has gone
};

// Sends what the connection f takes now, without waiting. With a traffic log,
// each dump is written before the first byte of it is sent, and nothing after
// a write that fails: the log shows what was sent, not the rest.
SendState send_reply_step(int f, Reply &reply);

// Whether a peer still takes its answer: any byte sent, or its send queue
// shrinking, counts as taking; send_stall_ms without either is a stall.
// poll and epoll report a TCP socket writable only once a third of its send
// buffer is free (and, for a body kept to the mark, half of file_unsent_max),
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

// Sends the whole reply, waiting for the connection f alone: true when all of
// it went out; a peer that stalls is given up.
bool send_reply(int f, Reply &reply);

// Appends one hex dump to the traffic log: dir 1 for received, 0 for sent. The
// first write that fails says "traffic log: <reason>" on standard error once;
// nothing is written after it, so the log stays an exact prefix of the traffic.
void record(int dir, const char *buf, size_t length);

// record for bytes that lie in several pieces of memory: one dump of all of
// them, in order, as if they were one buffer.
void record_parts(int dir, const std::string_view *parts, size_t count);

// The last exchanges and the hosts the reader used, for the owner page.
struct Exchange {
    long long at;  // seconds since 1970
    in_addr peer;
    uint16_t peer_port;
    char asked[asked_max + 1];
    int status;
    long long bytes;
};
inline constexpr int recent_max = 20;
extern Exchange recent[recent_max];  // a ring: the newest at (recent_count - 1) % recent_max
extern long long recent_count;       // all exchanges noted so far
struct HostSeen {
    char host[256 + 8];  // a host name, at most 253 characters, ':' and a port
    long long count;
};
inline constexpr int hosts_seen_max = 16;
extern HostSeen hosts_seen[hosts_seen_max];  // the first hosts seen, in that order
extern int hosts_seen_count;
// Notes the end of an answer that counts (see Reply::recorded).
void note_exchange(const Reply &reply);
// Counts a request on host; after hosts_seen_max of them, new ones are not kept.
void note_host(std::string_view host);

// Flushes the console and the traffic log, so that nothing already served is
// lost when the server is killed.
void flush_output();

// The console that nobody reads never stops the server: once console_start
// has run, standard output and standard error each go through a bounded
// buffer of console_buffer_size bytes that is written out as its reader takes
// it, never waiting. What does not fit is dropped, whole lines at a time,
// until that stream has taken half of it; then one line says "(N console
// lines dropped)". No descriptor that other processes share is made non-blocking.
// Control bytes other than TAB, CR and LF, and DEL, are shown as \x and two
// hex digits: request text, header strings and file names reach the console.
inline constexpr size_t console_buffer_size = 256 * 1024;
void console_start();
// Standard output's lines wait until this runs (at a connection's end and
// before the loop waits), standard error is written or 8 KiB have gathered.
// Writes out what each stream's reader takes now; true when nothing is left.
bool console_flush();
// Writes out what is left, waiting at most ms for the readers; at exit.
void console_drain(int ms);
