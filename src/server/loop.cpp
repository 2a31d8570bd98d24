#include "server/server.hpp"

#include "bookshelf/bookshelf.hpp"
#include "output/output.hpp"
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

// Ends a connection: closes it, and its slot is free.
void release(Connection &c) {
    if (c.fd >= 0 && !c.keep_open) close(c.fd);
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

// A close with unread
// bytes resets the connection, and the kernel drops what of the response is
// still queued: so those bytes are first read and dropped.
void close_or_linger(Connection &c, long long now, bool stalled) {
    if (c.keep_open) {
        release(c);
        return;
    }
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
    note_exchange(c.reply);
    if (verbose >= 2) printf("Session Ended.\n\n\n");
    bool written_first = verbose >= 2 || logfile != nullptr;
    if (written_first) flush_output();
    close_or_linger(c, now, stalled);
    if (!written_first) flush_output();
}

void send_on(Connection &c, long long now) {
    SendState state = send_reply_step(c.fd, c.reply);
    if (state == SendState::waiting) {
        if (!c.watching) stall_watch_start(c.watch, c.fd, c.reply, now);
        c.watching = true;
        return;
    }
    end_session(c, now, false);
}

// The head is in, or will not come: the answer is decided and sent.
void answer(Connection &c, long long now) {
    decide_reply(c.fd, c.buf, c.received, c.reply);
    c.phase = Phase::sending;
    c.watching = false;
    send_on(c, now);
}

}  // namespace

void connection_start(Connection &c, int fd, const sockaddr_in *peer) {
    c.fd = fd;
    c.phase = Phase::reading;
    c.watching = false;
    c.received = 0;
    c.head_deadline = 0;
    c.wait_deadline = 0;
    c.waiting_since = 0;
    reply_reset(c.reply);
    if (peer) {
        c.reply.peer = peer->sin_addr;
        c.reply.peer_port = ntohs(peer->sin_port);
    }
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
        if (!stall_watch_look(c.watch, c.fd, c.reply, now)) {
            // Nothing left to save: it is reset.
            give_up_peer(c.fd);
            end_session(c, now, true);
        }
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

namespace {

// Runs c to its end, waiting on its descriptor alone.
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

}  // namespace

void serve_request(int s) {
    static Connection alone;  // a connection's state is too large for every caller's stack
    connection_start(alone, s, nullptr);
    alone.keep_open = true;
    run_alone(alone);
    alone.keep_open = false;
}

void close_connection(int s) {
    static Connection closing;
    connection_start(closing, s, nullptr);
    close_or_linger(closing, now_ms(), false);
    if (closing.phase != Phase::free) run_alone(closing);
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
constexpr int console_retry_ms = 100;  // while a console's reader takes no text, it is offered again this often
constexpr int room_wait_ms = 500;      // a head waited on this long at least before a full table ends it early
constexpr int accept_batch = 16;       // connections taken from the backlog in one turn of the loop
constexpr int shelf_retry_ms = 1000;   // a shelf read put off for want of descriptors is tried again this often

struct Loop {
    int epoll = -1;
    int ls = -1;
    int signals = -1;
    int capacity = connection_slots;
    bool listening = false;        // ls is in the epoll set
    long long shortage_until = 0;  // accept waits out a shortage until then; 0 for none
    long long room_at = 0;         // when a full table may end the oldest head for a waiting peer; 0 for none
    bool stopping = false;
    long long stop_deadline = 0;
    int shelf_watch = -1;
    long long shelf_read_at = 0;                 // when the changed shelf is quiet enough to be read; 0 for no change
    bool shelf_put_off = false;                  // the last try to read it found no descriptors to spare
    uint32_t registered[connection_slots] = {};  // what epoll watches for each slot; 0 when it is not in the set
};

void watch_listening(Loop &loop, bool on) {
    if (on == loop.listening || loop.ls < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = listening_key;
    epoll_ctl(loop.epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, loop.ls, &event);
    loop.listening = on;
}

// Tells epoll what slot i now waits for; a closed descriptor has left the set.
void update_watch(Loop &loop, int i) {
    Connection &c = slots[i];
    uint32_t wanted = connection_events(c);
    if (c.phase == Phase::free) {
        loop.registered[i] = 0;
        return;
    }
    if (wanted == loop.registered[i]) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = static_cast<uint64_t>(i);
    epoll_ctl(loop.epoll, loop.registered[i] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
    loop.registered[i] = wanted;
}

int free_slot(const Loop &loop) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase == Phase::free) return i;
    }
    return -1;
}

// A full table must not keep the next peer out: a lingering connection is
// closed first, else the one that has waited longest for its head is answered
// as if its wait ran out now. False when every slot is sending.
// One whose answer then keeps it sending frees nothing: the next is tried. A
// head that has waited less than room_wait_ms is not ended: in a burst of
// peers their heads are on their way, and the door opens to the next peer
// once the oldest has waited that long (loop.room_at). False when no slot
// could be freed now.
bool make_room(Loop &loop, long long now) {
    for (;;) {
        int oldest = -1;
        for (int i = 0; i < loop.capacity; i++) {
            if (slots[i].phase == Phase::lingering) {
                connection_close(slots[i]);
                update_watch(loop, i);
                return true;
            }
            if (slots[i].phase == Phase::reading &&
                (oldest < 0 || slots[i].waiting_since < slots[oldest].waiting_since))
                oldest = i;
        }
        if (oldest < 0) return false;
        if (now - slots[oldest].waiting_since < room_wait_ms) {
            loop.room_at = slots[oldest].waiting_since + room_wait_ms;
            return false;
        }
        connection_end_head(slots[oldest], now);
        update_watch(loop, oldest);
        if (slots[oldest].phase == Phase::free) return true;
    }
}

// Takes the connections waiting in the backlog while slots are free, at most
// accept_batch of them: peers that keep connecting must not keep the loop
// from the connections it holds, whose request may come a moment after their
// connect. The listening socket stays ready, so the next turn takes more.
// False when accept failed for good.
bool accept_waiting(Loop &loop, long long now) {
    // Peers the backlog held when last asked, beyond those taken since; the
    // first of a turn is taken without asking.
    int known = 1;
    for (int taken = 0; taken < accept_batch; taken++) {
        int i = free_slot(loop);
        if (i < 0) {
            // Room is made only for a peer that is there, waiting in the
            // backlog; with a traffic log it waits its turn. With nobody
            // waiting, the next peer to come must wake the loop as this one
            // did, whatever took the listening socket out of the set before.
            pollfd waiting{loop.ls, POLLIN, 0};
            if (poll(&waiting, 1, 0) <= 0) {
                if (loop.shortage_until == 0) watch_listening(loop, true);
                return true;
            }
            if (logfile == nullptr && make_room(loop, now)) continue;
            watch_listening(loop, false);  // back in the set when a slot is free
            return true;
        }
        // Past those, a peer is accepted only when the backlog says one
        // waits: an accept that finds nobody costs about what one that finds
        // a peer costs, since the kernel makes the new socket before it
        // looks (4.5 microseconds here, asking half of one), and with one
        // reader at a time every connection ended in one. A socket that
        // cannot say (-1) is accepted from until it would block.
        if (known == 0) {
            known = backlog_waiting(loop.ls);
            if (known == 0) return true;
        }
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        int fd = accept4(loop.ls, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (known > 0) known--;
        if (fd < 0) {
            if (would_block(fd)) return true;
            if (accept_error_is_transient(errno)) continue;
            if (accept_error_is_shortage(errno)) {
                watch_listening(loop, false);
                loop.shortage_until = now + accept_retry_ms;
                return true;
            }
            perror("accept");
            return false;
        }
        if (verbose >= 2) printf("Incoming Connection from %s:%d\n", inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
        connection_start(slots[i], fd, &peer);
        connection_run(slots[i], now);
        update_watch(loop, i);
    }
    // The batch is taken and peers may still wait: the next turn takes more
    // or, with the table full, makes room for them again.
    if (loop.shortage_until == 0) watch_listening(loop, true);
    return true;
}

bool any_lingering(const Loop &loop) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase == Phase::lingering) return true;
    }
    return false;
}

bool any_connection(const Loop &loop) {
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase != Phase::free) return true;
    }
    return false;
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
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase == Phase::reading && slots[i].received == 0) {
            connection_close(slots[i]);
            update_watch(loop, i);
        }
    }
}

// True when a signal to stop came; a second one ends the process at once.
void take_signal(Loop &loop, long long now) {
    signalfd_siginfo info;
    while (read(loop.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (loop.stopping) {
            flush_output();
            _exit(1);
        }
        begin_stop(loop, now);
    }
}

long long nearest_deadline(const Loop &loop) {
    long long nearest = 0;
    auto take = [&](long long t) {
        if (t != 0 && (nearest == 0 || t < nearest)) nearest = t;
    };
    for (int i = 0; i < loop.capacity; i++) take(connection_deadline(slots[i]));
    take(loop.shelf_read_at);
    if (loop.stopping) {
        take(loop.stop_deadline);
    } else {
        take(loop.shortage_until);
        take(loop.room_at);
    }
    return nearest;
}

}  // namespace

bool serve_connections(int ls) {
    Loop loop;
    loop.ls = ls;
    // Accepting goes on until the backlog is empty, and must not then wait.
    int flags = fcntl(ls, F_GETFL);
    if (flags >= 0) fcntl(ls, F_SETFL, flags | O_NONBLOCK);
    loop.capacity = logfile ? 1 : connection_slots;
    loop.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll < 0) {
        perror("epoll");
        return false;
    }
    // The stop signals arrive as readable bytes, in turn with everything else.
    sigset_t stop_signals, before;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &before);
    loop.signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without it, the signals keep their first meaning: they end the process.
    if (loop.signals < 0) sigprocmask(SIG_SETMASK, &before, nullptr);
    if (loop.signals >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = signal_key;
        epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.signals, &event);
    }
    // The shelf is read again once changes to it have stopped for a while:
    // every change starts the wait again, so a long copy is read at its end.
    loop.shelf_watch = watch_shelf();
    if (loop.shelf_watch >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = shelf_key;
        epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.shelf_watch, &event);
    }
    watch_listening(loop, true);

    bool stopped = false;
    epoll_event events[connection_slots + 3];
    for (;;) {
        long long now = now_ms();
        long long deadline = nearest_deadline(loop);
        int timeout = deadline == 0 ? -1 : deadline > now ? static_cast<int>(deadline - now) : 0;
        // Lines printed since the last wait go out now, as far as their
        // readers take them.
        if (!console_flush() && (timeout < 0 || timeout > console_retry_ms)) timeout = console_retry_ms;
        int ready = epoll_wait(loop.epoll, events, connection_slots + 3, timeout);
        if (ready < 0 && errno != EINTR) {
            perror("epoll_wait");
            break;
        }
        now = now_ms();
        bool accept_now = false;
        for (int k = 0; k < ready; k++) {
            uint64_t key = events[k].data.u64;
            if (key == listening_key) {
                accept_now = true;
            } else if (key == signal_key) {
                take_signal(loop, now);
            } else if (key == shelf_key) {
                if (shelf_changed(loop.shelf_watch)) loop.shelf_read_at = now + shelf_quiet_ms;
            } else if (key < static_cast<uint64_t>(loop.capacity)) {
                int i = static_cast<int>(key);
                connection_run(slots[i], now);
                update_watch(loop, i);
            }
        }
        for (int i = 0; i < loop.capacity; i++) {
            long long due = connection_deadline(slots[i]);
            if (due != 0 && now >= due) {
                connection_time_out(slots[i], now);
                update_watch(loop, i);
            }
        }
        if (loop.shelf_read_at != 0 && now >= loop.shelf_read_at) {
            // Read without a descriptor for the directory and one for a
            // book, the shelf would lose books that are there: the table
            // read last stays until descriptors are free again.
            if (descriptors_short(2)) {
                if (!loop.shelf_put_off)
                    fprintf(stderr, "%s: not read again yet: out of file descriptors; trying again every second\n",
                            shelf_dir);
                loop.shelf_put_off = true;
                loop.shelf_read_at = now + shelf_retry_ms;
            } else {
                // Answers already decided go on as they were decided: none
                // of them points into the table.
                loop.shelf_put_off = false;
                loop.shelf_read_at = 0;
                load_directory(shelf_dir);
            }
            flush_output();
        }
        if (loop.stopping) {
            if (!any_connection(loop)) {
                stopped = true;
                break;
            }
            if (now >= loop.stop_deadline) {
                for (int i = 0; i < loop.capacity; i++) {
                    if (slots[i].phase != Phase::free) connection_close(slots[i]);
                    update_watch(loop, i);
                }
                stopped = true;
                break;
            }
            continue;
        }
        if (loop.shortage_until != 0 && now >= loop.shortage_until) {
            loop.shortage_until = 0;
            accept_now = true;
        }
        if (loop.room_at != 0 && now >= loop.room_at) {
            loop.room_at = 0;
            accept_now = true;
        }
        // Back in the set once a slot is free again, or lingers: a peer
        // waiting for the table to make room gets that one at once (with a
        // traffic log, once it is free).
        if (!loop.listening && loop.shortage_until == 0 &&
            (free_slot(loop) >= 0 || (logfile == nullptr && any_lingering(loop))))
            accept_now = true;
        if (accept_now) {
            if (!accept_waiting(loop, now)) break;
            if (loop.shortage_until == 0 && free_slot(loop) >= 0) watch_listening(loop, true);
        }
    }
    for (int i = 0; i < loop.capacity; i++) {
        if (slots[i].phase != Phase::free) connection_close(slots[i]);
        loop.registered[i] = 0;
    }
    flush_output();
    if (loop.signals >= 0) close(loop.signals);
    if (loop.shelf_watch >= 0) close(loop.shelf_watch);
    close(loop.epoll);
    // After a stop, what is left (the console's last text) is waited for, and
    // a second signal, even one that came meanwhile, still ends it at once.
    if (stopped) {
        signal(SIGTERM, [](int) { _exit(1); });
        signal(SIGINT, [](int) { _exit(1); });
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return stopped;
}
