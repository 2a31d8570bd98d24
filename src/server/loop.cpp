#include "server/server.hpp"

#include "bookshelf/bookshelf.hpp"
#include "output/console.hpp"
#include "output/output.hpp"
#include "owner/owner.hpp"
#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace {

// Ends a connection: closes it, and its slot is free. An answer whose
// session did not end (the stop's deadline) is noted with what was sent.
void release(Connection &c) {
    if (c.decided) note_exchange(c.exchange, c.reply);
    c.decided = false;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.phase = Phase::free;
    reply_reset(c.reply);
}

// Reads of 4 KiB dropped from a lingering peer in one turn of the loop: one
// that sends as fast as it is read must not keep the loop from the others.
constexpr int linger_reads_per_turn = 16;

// Drops what the peer still sends; closes once it closes, fails, or its
// linger time is over (see connection_time_out).
void linger_on(Connection &c) {
    char scrap[4096];
    for (int reads = 0; reads < linger_reads_per_turn;) {
        ssize_t got = recv(c.fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (got > 0) {
            reads++;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (would_block(got)) return;
        release(c);  // the peer's close, or it is gone
        return;
    }
}

// A close with unread bytes (the rest of a head over request_max, a body)
// resets the connection, and the kernel drops what of the response is still
// queued: so the response is ended and those bytes are read and dropped
// first, until the peer closes.
void close_or_linger(Connection &c, long long now, bool stalled) {
    int unread = 0;
    if (!stalled && ioctl(c.fd, FIONREAD, &unread) == 0 && unread > 0 && shutdown(c.fd, SHUT_WR) == 0) {
        c.phase = Phase::lingering;
        c.linger_deadline = now + request_wait_ms;
        linger_on(c);
        return;
    }
    release(c);
}

// After the last byte of the answer, or the peer's failure: the session's
// end on the console and in the log. An answer's last segment leaves with
// the close, so the console's lines are written after it, and the reader
// does not wait for them; at -vv "Session Ended." and with a traffic log the
// exchange's dumps are out before the close, so that whoever watches them
// sees the session whole once the connection is gone.
void end_session(Connection &c, long long now, bool stalled) {
    note_exchange(c.exchange, c.reply);
    c.decided = false;
    if (verbose >= 2) printf("Session Ended.\n\n\n");
    bool written_first = verbose >= 2 || logfile != nullptr;
    if (written_first) flush_output();
    close_or_linger(c, now, stalled);
    if (!written_first) flush_output();
}

void send_on(Connection &c, long long now) {
    const long long sent_before = c.reply.bytes_sent;
    SendState state = send_reply_step(c.fd, c.reply);
    if (c.reply.bytes_sent != sent_before) c.last_progress = now;
    if (state == SendState::waiting) {
        if (!c.watching) stall_watch_start(c.watch, c.fd, c.reply, now);
        c.watching = true;
        return;
    }
    end_session(c, now, false);
}

void start_sending(Connection &c, long long now) {
    c.exchange.status = reply_status(c.reply);
    c.decided = true;
    c.phase = Phase::sending;
    c.watching = false;
    c.last_progress = now;
    send_on(c, now);
}

// The head is in, or will not come: the answer is decided and sent.
void answer(Connection &c, long long now) {
    decide_reply(c);
    start_sending(c, now);
}

}  // namespace

void connection_start(Connection &c, int fd, const sockaddr_in *peer) {
    c.fd = fd;
    limit_unsent(fd);
    c.phase = Phase::reading;
    c.watching = false;
    c.decided = false;
    c.received = 0;
    c.head_deadline = 0;
    c.wait_deadline = 0;
    c.waiting_since = 0;
    c.exchange = Exchange{};
    if (peer) {
        c.exchange.peer = peer->sin_addr;
        c.exchange.peer_port = ntohs(peer->sin_port);
    }
    // The owner page tells a browser this machine's address it came in on.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    bool inet = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 && local.sin_family == AF_INET;
    c.local = inet ? local.sin_addr : in_addr{};
    c.local_port = inet ? ntohs(local.sin_port) : 0;
    reply_reset(c.reply);
}

void connection_run(Connection &c, long long now) {
    switch (c.phase) {
    case Phase::reading: {
        int before = c.received;
        HeadRead read = take_head_bytes(c.fd, c.buf, request_max, &c.received);
        if (read != HeadRead::more) {
            answer(c, now);
            return;
        }
        // Each wait for bytes starts after the last bytes came; the whole
        // head's time starts at the first wait.
        if (c.head_deadline == 0) {
            c.head_deadline = now + request_head_ms;
            c.waiting_since = now;
            c.wait_deadline = now + request_wait_ms;
        } else if (c.received != before) {
            c.wait_deadline = now + request_wait_ms;
        }
        return;
    }
    case Phase::sending:
        send_on(c, now);
        return;
    case Phase::lingering:
        linger_on(c);
        return;
    case Phase::free:
        return;
    }
}

void connection_send(Connection &c, long long now) { start_sending(c, now); }

long long connection_deadline(const Connection &c) {
    switch (c.phase) {
    case Phase::reading:
        return c.wait_deadline < c.head_deadline ? c.wait_deadline : c.head_deadline;
    case Phase::sending:
        if (!c.watching) return 0;
        return c.watch.next_look < c.watch.deadline ? c.watch.next_look : c.watch.deadline;
    case Phase::lingering:
        return c.linger_deadline;
    case Phase::free:
        return 0;
    }
    return 0;
}

void connection_time_out(Connection &c, long long now) {
    switch (c.phase) {
    case Phase::reading:
        answer(c, now);
        return;
    case Phase::sending:
        if (!stall_watch_look(c.watch, c.fd, c.reply, now)) connection_cut(c, now);
        return;
    case Phase::lingering:
        release(c);
        return;
    case Phase::free:
        return;
    }
}

void connection_end_head(Connection &c, long long now) {
    if (c.phase != Phase::reading) return;
    take_head_bytes(c.fd, c.buf, request_max, &c.received);  // what is there already counts
    answer(c, now);
}

void connection_close(Connection &c) { release(c); }

void connection_cut(Connection &c, long long now) {
    // Nothing left to save: it is reset.
    give_up_peer(c.fd);
    end_session(c, now, true);
}

uint32_t connection_events(const Connection &c) {
    switch (c.phase) {
    case Phase::reading:
    case Phase::lingering:
        return POLLIN;
    case Phase::sending:
        return POLLOUT;
    case Phase::free:
        return 0;
    }
    return 0;
}

void run_alone(Connection &c) {
    connection_run(c, now_ms());
    while (c.phase != Phase::free) {
        long long now = now_ms();
        long long deadline = connection_deadline(c);
        if (deadline != 0 && now >= deadline) {
            connection_time_out(c, now);
            continue;
        }
        pollfd waiting{c.fd, static_cast<short>(connection_events(c)), 0};
        int ready = poll(&waiting, 1, deadline == 0 ? -1 : static_cast<int>(deadline - now));
        if (ready > 0) connection_run(c, now_ms());
    }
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

Connection slots[connection_slots];  // the loop's connections; Phase::free marks an empty slot

constexpr uint64_t listening_key = connection_slots;  // epoll keys: a slot's index, or these
constexpr uint64_t signal_key = connection_slots + 1;
constexpr uint64_t shelf_key = connection_slots + 2;
constexpr int events_max = connection_slots + 3;
constexpr int console_retry_ms = 100;  // while a console's reader takes no text, it is offered again this often
constexpr int accept_batch = 16;       // connections accepted in one turn of the loop, at most
constexpr int shelf_retry_ms = 1000;   // a shelf read put off for want of descriptors is tried again this often

// The loop's state beside its slots. Its deadlines, besides each
// connection's: the shelf's read once it is quiet, the end of a pause in
// accepting, a full table's next chance to end a head early, and the stop's
// grace.
struct Loop {
    int epoll = -1;
    int ls = -1;
    int signals = -1;
    LiveShelf shelf;  // the shelf's watch, or its polling, and when it is read again
    int capacity = connection_slots;
    bool listening = false;        // ls is in the epoll set
    long long shortage_until = 0;  // accept waits out a shortage until then; 0 for none
    long long room_at = 0;         // when room may be made for the held peer; 0 for when a slot frees
    int held = -1;                 // a peer accepted while there is no room, waiting for it
    sockaddr_in held_peer{};
    int spare = -1;             // kept in hand, given up to accept a peer when descriptors run short
    long long refusals_at = 0;  // when the next count of refused connections is due; 0 for none
    bool stopping = false;
    long long stop_deadline = 0;
    bool shelf_put_off = false;                  // the last try to read it found no descriptors to spare
    uint32_t registered[connection_slots] = {};  // what epoll watches for each slot; 0 when it is not in the set
    sigset_t signals_before;                     // the signal mask to give back at the end
};

bool watch_descriptor(int epoll, int op, int fd, uint32_t events, uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (epoll_ctl(epoll, op, fd, &event) == 0) return true;
    perror("epoll_ctl");
    return false;
}

// Takes the listening socket into the set or out of it. One that cannot be
// taken in is tried again after a pause, as a shortage is.
void watch_listening(Loop &loop, bool on) {
    if (on == loop.listening || loop.ls < 0) return;
    bool done = watch_descriptor(loop.epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, loop.ls, EPOLLIN, listening_key);
    if (!done && on) {
        loop.shortage_until = now_ms() + accept_retry_ms;
        return;
    }
    loop.listening = on;  // a socket that cannot be taken out was not in the set
}

// Tells epoll what slot i now waits for; a closed descriptor has left the set.
// A connection that epoll cannot watch is closed: nothing would wake it.
void update_watch(Loop &loop, int i) {
    Connection &c = slots[i];
    if (c.phase == Phase::free) {
        loop.registered[i] = 0;
        return;
    }
    uint32_t wanted = connection_events(c);
    if (wanted == loop.registered[i]) return;
    int op = loop.registered[i] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (!watch_descriptor(loop.epoll, op, c.fd, wanted, static_cast<uint64_t>(i))) {
        connection_close(c);
        loop.registered[i] = 0;
        return;
    }
    loop.registered[i] = wanted;
}

int free_slot(const Loop &loop) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase == Phase::free) return i;
    }
    return -1;
}

bool any_in_phase(const Loop &loop, Phase phase) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase == phase) return true;
    }
    return false;
}

bool any_connection(const Loop &loop) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase != Phase::free) return true;
    }
    return false;
}

// A descriptor is kept in hand while there are any, so that a peer can still
// be accepted, and its address judged, when they run short.
void keep_spare(Loop &loop) {
    if (loop.spare < 0) loop.spare = open("/", O_PATH | O_CLOEXEC);
}

bool peer_waits(int ls) {
    pollfd waiting{ls, POLLIN, 0};
    return ls >= 0 && poll(&waiting, 1, 0) > 0;
}

// Ends slot i to make room: a lingering connection is closed, a head is
// answered as if its wait ran out now, an answer is cut off.
void end_for_room(Loop &loop, int i, long long now) {
    Connection &c = slots[i];
    if (c.phase == Phase::reading) {
        connection_end_head(c, now);
    } else if (c.phase == Phase::sending) {
        if (verbose >= 1)
            printf("Cut off the answer to %s:%d: its address holds the most slots while another peer waits\n",
                   inet_ntoa(c.exchange.peer), c.exchange.peer_port);
        connection_cut(c, now);
    } else {
        connection_close(c);
    }
    update_watch(loop, i);
}

void seat(Loop &loop, int i, long long now) {
    const sockaddr_in &peer = loop.held_peer;
    if (verbose >= 2) printf("Incoming Connection from %s:%d\n", inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    connection_start(slots[i], loop.held, &peer);
    loop.held = -1;
    connection_run(slots[i], now);
    update_watch(loop, i);
}

// Gives the held peer a slot once there is one and a descriptor to spare,
// making room by each address's fair share (see choose_room). True when no
// peer is held any more; false when it waits for room, until loop.room_at or
// a slot is free (or, at its share, until the next peer comes).
bool seat_held_peer(Loop &loop, long long now) {
    for (int tries = 0; loop.held >= 0 && tries <= loop.capacity; tries++) {
        keep_spare(loop);
        int i = free_slot(loop);
        if (i >= 0 && loop.spare >= 0) {
            seat(loop, i, now);
            return true;
        }
        const in_addr address = loop.held_peer.sin_addr;
        RoomChoice choice = choose_room(slots, loop.capacity, address, peer_waits(loop.ls), logfile != nullptr, now);
        if (choice.what == RoomChoice::refuse) {
            close(loop.held);
            loop.held = -1;
            note_refusal(address, now);
            loop.refusals_at = tell_refusals_due(now);
            return true;
        }
        if (choice.what == RoomChoice::end_slot) {
            end_for_room(loop, choice.slot, now);
            continue;
        }
        if (i >= 0 && choice.retry_at == 0) {
            // Short of descriptors with nothing to end: it keeps the one it came with.
            seat(loop, i, now);
            return true;
        }
        // Any other wait leaves the next peers in the backlog until then.
        loop.room_at = choice.retry_at;
        watch_listening(loop, choice.refused_if_another_comes);
        return false;
    }
    return loop.held < 0;
}

// Accepts a peer; when descriptors have run short, with the one in hand.
int accept_peer(Loop &loop, sockaddr_in *peer) {
    for (int attempt = 0; attempt < 2; attempt++) {
        socklen_t peer_length = sizeof *peer;
        int fd = accept4(loop.ls, reinterpret_cast<sockaddr *>(peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || loop.spare < 0) return fd;
        close(loop.spare);
        loop.spare = -1;
    }
    return -1;
}

// Accepts waiting peers until the call would block, one waits for room, or
// accept_batch of them are in: peers that keep connecting must not keep the
// loop from the connections it holds. False when accept failed for good.
bool accept_waiting(Loop &loop, long long now) {
    if (!seat_held_peer(loop, now)) return true;
    for (int taken = 0; taken < accept_batch; taken++) {
        int fd = accept_peer(loop, &loop.held_peer);
        if (fd < 0) {
            if (would_block(fd)) {
                watch_listening(loop, true);
                return true;
            }
            if (accept_error_is_transient(errno)) continue;
            if (!accept_error_is_shortage(errno)) {
                perror("accept");
                return false;
            }
            watch_listening(loop, false);
            loop.shortage_until = now + accept_retry_ms;
            return true;
        }
        loop.held = fd;
        if (!seat_held_peer(loop, now)) return true;
    }
    // Peers may still wait: the listening socket stays ready, and the next
    // turn takes more.
    watch_listening(loop, true);
    return true;
}

// Accepts when a peer is reported, when a pause or a wait for room is over,
// or when a slot is free again (or lingers, to be taken) while the listening
// socket is out of the set or a peer is held. False when accept failed for
// good.
bool admit_waiting_peers(Loop &loop, long long now, bool peer_reported) {
    bool try_now = peer_reported;
    if (loop.shortage_until != 0) {
        if (now < loop.shortage_until) return true;
        loop.shortage_until = 0;
        try_now = true;
    }
    if (loop.room_at != 0 && now >= loop.room_at) {
        loop.room_at = 0;
        try_now = true;
    }
    if ((!loop.listening || loop.held >= 0) &&
        (free_slot(loop) >= 0 || (logfile == nullptr && any_in_phase(loop, Phase::lingering))))
        try_now = true;
    return !try_now || accept_waiting(loop, now);
}

// An answer being sent, or a request that has begun to come: what a stop
// waits for.
bool at_work(const Connection &c) { return c.phase == Phase::sending || (c.phase == Phase::reading && c.received > 0); }

void print_work(const Connection &c) {
    if (c.phase == Phase::sending) {
        fprintf(stderr, "%s (%s, %lld bytes sent)", inet_ntoa(c.exchange.peer), c.exchange.asked, c.reply.bytes_sent);
    } else {
        fprintf(stderr, "%s (a request still coming)", inet_ntoa(c.exchange.peer));
    }
}

// One line names what the stop waits for, so that an owner who pressed
// Ctrl+C sees why the server is still there.
void tell_stop(const Loop &loop) {
    constexpr int named_max = 8;
    int working = 0;
    for (int i = 0; i < loop.capacity; i++) working += at_work(slots[i]);
    if (working == 0) return;
    fprintf(stderr, "Stopping: waiting up to %g s for %d answer%s in progress: ", stop_grace_ms / 1000.0, working,
            working == 1 ? "" : "s");
    int named = 0;
    for (int i = 0; i < loop.capacity && named < named_max; i++) {
        if (!at_work(slots[i])) continue;
        if (named++ > 0) fputs(", ", stderr);
        print_work(slots[i]);
    }
    if (working > named) fprintf(stderr, " and %d more", working - named);
    fputs("; press Ctrl+C again to stop at once\n", stderr);
}

// At the exit, a line for each answer that did not finish.
void tell_cut(const Loop &loop) {
    for (int i = 0; i < loop.capacity; i++) {
        if (!at_work(slots[i])) continue;
        fputs("Cut at the stop: ", stderr);
        print_work(slots[i]);
        fputs("\n", stderr);
    }
}

// The first signal: no new connection, those that sent nothing closed at
// once, the others given stop_grace_ms to finish.
void begin_stop(Loop &loop, long long now) {
    loop.stopping = true;
    loop.stop_deadline = now + stop_grace_ms;
    loop.shortage_until = 0;
    loop.room_at = 0;
    watch_listening(loop, false);
    close(loop.ls);
    loop.ls = -1;
    if (loop.held >= 0) close(loop.held);
    loop.held = -1;
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase == Phase::reading && slots[i].received == 0) {
            connection_close(slots[i]);
            update_watch(loop, i);
        }
    }
    tell_stop(loop);
}

// A signal to stop begins the stop; a second one ends the process at once.
void take_signal(Loop &loop, long long now) {
    signalfd_siginfo info;
    while (read(loop.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (loop.stopping) {
            tell_cut(loop);
            flush_output();
            _exit(1);
        }
        begin_stop(loop, now);
    }
}

// True once a stop is over: every answer done, or the grace over, when what
// is left is closed.
bool stop_is_over(Loop &loop, long long now) {
    if (!any_connection(loop)) return true;
    if (now < loop.stop_deadline) return false;
    tell_cut(loop);
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase != Phase::free) connection_close(slots[i]);
        update_watch(loop, i);
    }
    return true;
}

// Reads the changed shelf once it is due. Read without a descriptor for the
// directory and one for a book, the shelf would lose books that are there:
// the table read last then stays until descriptors are free again.
void read_shelf_when_due(Loop &loop, long long now) {
    if (!shelf_read_due(loop.shelf, now)) return;
    if (descriptors_short(2)) {
        if (!loop.shelf_put_off)
            fprintf(stderr, "%s: not read again yet: out of file descriptors; trying again every second\n", shelf_dir);
        loop.shelf_put_off = true;
        loop.shelf.read_at = now + shelf_retry_ms;
    } else {
        // Answers already decided go on as they were decided: none of them
        // points into the table.
        loop.shelf_put_off = false;
        read_shelf_again(loop.shelf);
    }
    flush_output();
}

long long nearest_deadline(const Loop &loop) {
    long long nearest = 0;
    auto take = [&](long long t) {
        if (t != 0 && (nearest == 0 || t < nearest)) nearest = t;
    };
    for (int i = 0; i < loop.capacity; i++) take(connection_deadline(slots[i]));
    take(shelf_deadline(loop.shelf));
    take(loop.refusals_at);
    if (loop.stopping) {
        take(loop.stop_deadline);
    } else {
        take(loop.shortage_until);
        take(loop.room_at);
    }
    return nearest;
}

// Waits for the nearest deadline or the first ready descriptor. Lines printed
// since the last wait go out first, as far as their readers take them; what
// they do not take yet is offered again every console_retry_ms. The count of
// events; -1 when the wait failed for good.
int wait_for_events(const Loop &loop, epoll_event (&events)[events_max]) {
    long long now = now_ms();
    long long deadline = nearest_deadline(loop);
    int timeout = deadline == 0 ? -1 : deadline > now ? static_cast<int>(deadline - now) : 0;
    if (!console_flush() && (timeout < 0 || timeout > console_retry_ms)) timeout = console_retry_ms;
    int ready = epoll_wait(loop.epoll, events, events_max, timeout);
    if (ready >= 0 || errno == EINTR) return ready < 0 ? 0 : ready;
    perror("epoll_wait");
    return -1;
}

// Handles what the wait reported; true when a peer waits to be accepted.
bool handle_ready(Loop &loop, const epoll_event *events, int ready, long long now) {
    bool peer_reported = false;
    for (int k = 0; k < ready; k++) {
        uint64_t key = events[k].data.u64;
        if (key == listening_key) {
            peer_reported = true;
        } else if (key == signal_key) {
            take_signal(loop, now);
        } else if (key == shelf_key) {
            take_shelf_changes(loop.shelf, now);
        } else if (key < static_cast<uint64_t>(loop.capacity)) {
            int i = static_cast<int>(key);
            connection_run(slots[i], now);
            update_watch(loop, i);
        }
    }
    return peer_reported;
}

void run_due_deadlines(Loop &loop, long long now) {
    for (int i = 0; i < loop.capacity; i++) {
        long long due = connection_deadline(slots[i]);
        if (due != 0 && now >= due) {
            connection_time_out(slots[i], now);
            update_watch(loop, i);
        }
    }
    read_shelf_when_due(loop, now);
    if (loop.refusals_at != 0 && now >= loop.refusals_at) loop.refusals_at = tell_refusals_due(now);
}

// The stop signals arrive as readable bytes, in turn with everything else;
// without a descriptor for them, they keep their first meaning and end the
// process.
void watch_stop_signals(Loop &loop) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &loop.signals_before);
    loop.signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (loop.signals >= 0 && !watch_descriptor(loop.epoll, EPOLL_CTL_ADD, loop.signals, EPOLLIN, signal_key)) {
        close(loop.signals);
        loop.signals = -1;
    }
    if (loop.signals < 0) sigprocmask(SIG_SETMASK, &loop.signals_before, nullptr);
}

// Sets the loop up on the listening socket ls; false, after saying why, when
// it cannot serve.
bool open_loop(Loop &loop, int ls) {
    loop.ls = ls;
    loop.capacity = logfile ? 1 : connection_slots;
    // Accepting goes on until the backlog is empty, and must not then wait.
    int flags = fcntl(ls, F_GETFL);
    if (flags < 0 || fcntl(ls, F_SETFL, flags | O_NONBLOCK) != 0) {
        perror("fcntl");
        return false;
    }
    loop.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll < 0) {
        perror("epoll");
        return false;
    }
    watch_stop_signals(loop);
    forget_refusals();
    keep_spare(loop);
    watch_shelf(loop.shelf, now_ms());
    if (loop.shelf.watch >= 0 && !watch_descriptor(loop.epoll, EPOLL_CTL_ADD, loop.shelf.watch, EPOLLIN, shelf_key))
        poll_shelf(loop.shelf, now_ms(), "its watch cannot be waited on");
    watch_listening(loop, true);
    return true;
}

// Closes what is left. After a stop, what remains to be written (the
// console's last text) is waited for, and a second signal, even one that
// came meanwhile, still ends the process at once.
void close_loop(Loop &loop, bool stopped) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase != Phase::free) connection_close(slots[i]);
        loop.registered[i] = 0;
    }
    flush_output();
    if (loop.held >= 0) close(loop.held);
    if (loop.spare >= 0) close(loop.spare);
    if (loop.signals >= 0) close(loop.signals);
    unwatch_shelf(loop.shelf);
    close(loop.epoll);
    if (stopped) {
        signal(SIGTERM, [](int) { _exit(1); });
        signal(SIGINT, [](int) { _exit(1); });
    }
    sigprocmask(SIG_SETMASK, &loop.signals_before, nullptr);
}

}  // namespace

bool serve_connections(int ls) {
    Loop loop;
    if (!open_loop(loop, ls)) return false;
    bool stopped = false;
    for (;;) {
        // One turn: wait for the nearest deadline, handle the ready
        // descriptors, run the deadlines that are due, admit waiting peers.
        epoll_event events[events_max];
        int ready = wait_for_events(loop, events);
        if (ready < 0) break;
        long long now = now_ms();
        bool peer_reported = handle_ready(loop, events, ready, now);
        run_due_deadlines(loop, now);
        if (loop.stopping) {
            stopped = stop_is_over(loop, now);
            if (stopped) break;
            continue;
        }
        if (!admit_waiting_peers(loop, now, peer_reported)) break;
    }
    close_loop(loop, stopped);
    return stopped;
}
