// The connection loop and its route table: one thread and one epoll loop over
// the listening socket and every open connection, one request each, its
// answer decided by the handler whose route matches and sent as the peer
// takes it, so that no peer waits for another.
#pragma once

#include "output/output.hpp"
#include "owner/owner.hpp"
#include "settings.hpp"

#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr int request_max = 8192;     // bytes of a request that are read
inline constexpr int accept_retry_ms = 100;  // pause before accepting again when descriptors or memory ran out
inline constexpr int connection_slots = 64;  // connections served at once

// Every route handler decides one complete answer into reply at once and
// sends nothing itself.
using Handler = void (*)(Reply &reply, const Request &request);

// A route takes a target "http://HOST" followed by its path, for any HOST
// that is a host name, or only the name of its variable when that is set.
struct Route {
    const char *path;   // right after the host, case-sensitive
    bool directory;     // the store route (PAGORA_DIRECTORY_HOST), else a bookshelf route (PAGORA_BOOKSHELF_HOST)
    const char *label;  // console line at -v
    Handler handler;
};
extern const Route routes[];  // in match order: the first row whose path follows the host wins
extern const int route_count;

// True for a host name as the reader may write one: 1 to 253 letters, digits,
// '-' and '.', optionally followed by ':' and a port of 1 to 5 digits.
bool is_host_name(std::string_view text);

enum class HeadRead {
    more,      // the head goes on: wait for more bytes
    complete,  // the blank line came, or the buffer is full
    ended,     // the peer closed its side, or its connection failed
};

// Takes the bytes that are there now into buf from *total on, without waiting,
// up to length bytes in all or the first CR LF CR LF before the first NUL.
HeadRead take_head_bytes(int s, char *buf, int length, int *total);

// One connection, from its accept to its close. Each phase has its own
// deadlines (see connection_deadline).
enum class Phase {
    free,       // the slot holds no connection
    reading,    // waiting for the rest of the head: each wait, and the whole head
    sending,    // the answer is decided and leaves as the peer takes it: the stall watch
    lingering,  // answered; dropping what the peer still sends until it closes: the linger time
};
struct Connection {
    Connection() = default;
    Connection(const Connection &) = delete;  // its reply points into itself
    Connection &operator=(const Connection &) = delete;

    int fd = -1;
    Phase phase = Phase::free;
    bool watching = false;      // the answer waits for the peer, under the stall watch
    bool decided = false;       // an answer was decided and its exchange is not noted yet
    char buf[request_max + 1];  // +1 for the closing NUL after a full read
    int received = 0;
    long long head_deadline = 0;  // 0 until the first wait for bytes
    long long wait_deadline = 0;  // the end of the current wait for bytes
    long long waiting_since = 0;  // the first wait, for the full table's choice
    long long linger_deadline = 0;
    long long last_progress = 0;  // while sending, when a byte of the answer last went into the socket
    in_addr local{};              // this machine's end of it
    uint16_t local_port = 0;
    Exchange exchange;  // for the owner page, noted at the session's end
    Reply reply;
    StallWatch watch;
};

// Decides the answer to the bytes c has received: prints the request's
// console lines, walks the route table and lets the handler decide into
// c.reply, and fills in what c.exchange asked. Ends the text in c.buf.
void decide_reply(Connection &c);

// Takes an accepted, non-blocking connection into c, from peer when known.
void connection_start(Connection &c, int fd, const sockaddr_in *peer);
// Does all that can be done now without waiting.
void connection_run(Connection &c, long long now);
// Sends the reply the caller put into a started c, as if a request had
// decided it.
void connection_send(Connection &c, long long now);
// The time of c's next deadline (0 for none), and what to do when it comes.
long long connection_deadline(const Connection &c);
void connection_time_out(Connection &c, long long now);
// Ends the wait for the head now, as if it ran out, and answers what came.
void connection_end_head(Connection &c, long long now);
// Closes the connection at once.
void connection_close(Connection &c);
// Ends c's answer now: the peer is reset, and the exchange is noted with what
// was sent.
void connection_cut(Connection &c, long long now);
// What c waits for: POLLIN or POLLOUT (the same bits as EPOLLIN, EPOLLOUT).
uint32_t connection_events(const Connection &c);
// Runs c to its end, waiting on its descriptor alone, and closes it.
void run_alone(Connection &c);

// Who gives up a slot when every slot is taken (or descriptors ran short) and
// a peer waits. Each address's share is the slots divided among the addresses
// that hold or ask for one. A peer under its share takes room from the
// address that holds the most: a lingering connection first, then its head
// that has waited longest, else its slowest sender, once that head has
// waited room_wait_ms or that sender's peer took nothing for as long; with
// one slot (a traffic log), only a head still coming or a sender that took
// nothing for stalled_sender_ms gives it up. A peer at its share whose own
// connections have stopped moving is refused while others wait; else it
// waits for room as its own burst of peers would, from a lingering
// connection or its own connection that stopped moving.
inline constexpr int room_wait_ms = 500;
inline constexpr int stalled_sender_ms = 5000;
struct RoomChoice {
    enum What { refuse, end_slot, wait } what;
    int slot;                       // end_slot: the connection to end
    long long retry_at;             // wait: when the choice may change; 0 for when a slot frees
    bool refused_if_another_comes;  // wait: the next peer to come closes this one
};
RoomChoice choose_room(const Connection *slots, int capacity, in_addr peer, bool others_wait, bool one_slot,
                       long long now);

// Counts a connection from peer closed at once; at -v one line for each
// address every ten seconds gives the count.
void note_refusal(in_addr peer, long long now);
// Prints the counts that are due; the time the next one is (0 for none).
long long tell_refusals_due(long long now);
void forget_refusals();

// Accepts connections on the listening socket ls and serves up to
// connection_slots of them at once (one at a time with a traffic log, so the
// log reads one exchange after another). Running out of descriptors or memory
// is waited out. Returns true after SIGTERM or SIGINT, once the answers in
// progress are done (at most stop_grace_ms), with ls closed; false when
// accept fails for good, after saying why on standard error. A second signal
// ends the process with status 1.
bool serve_connections(int ls);
