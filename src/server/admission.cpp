#include "server/server.hpp"

#include "settings.hpp"

#include <arpa/inet.h>
#include <cstdio>

namespace {

// The slots one peer address holds.
struct AddressHeld {
    in_addr_t address;
    int held;
};

struct Holders {
    AddressHeld by_address[connection_slots];
    int addresses = 0;
    int in_use = 0;
};

Holders count_holders(const Connection *slots, int capacity) {
    Holders h;
    for (int i = 0; i < capacity; i++) {
        if (slots[i].phase == Phase::free) continue;
        h.in_use++;
        in_addr_t address = slots[i].exchange.peer.s_addr;
        int k = 0;
        while (k < h.addresses && h.by_address[k].address != address) k++;
        if (k == h.addresses) h.by_address[h.addresses++] = {address, 0};
        h.by_address[k].held++;
    }
    return h;
}

int held_by(const Holders &h, in_addr_t address) {
    for (int k = 0; k < h.addresses; k++) {
        if (h.by_address[k].address == address) return h.by_address[k].held;
    }
    return 0;
}

// The address other than peer that holds the most slots; the first of
// equals.
in_addr_t biggest_other(const Holders &h, in_addr_t peer) {
    int best = -1;
    for (int k = 0; k < h.addresses; k++) {
        if (h.by_address[k].address != peer && (best < 0 || h.by_address[k].held > h.by_address[best].held)) best = k;
    }
    return best < 0 ? peer : h.by_address[best].address;
}

int any_lingering(const Connection *slots, int capacity) {
    for (int i = 0; i < capacity; i++) {
        if (slots[i].phase == Phase::lingering) return i;
    }
    return -1;
}

// When a connection stops counting as moving: a head once it has waited
// room_wait_ms, an answer once its peer has taken nothing for sender_ms.
long long stale_at(const Connection &c, int sender_ms) {
    if (c.phase == Phase::reading) return c.waiting_since + room_wait_ms;
    if (c.phase == Phase::sending) return c.last_progress + sender_ms;
    return 0;
}

// Of address's connections, the one that stopped moving first: a head
// before an answer. The slot, -1 for none; *at is when it is or will be
// stale (0 for none).
int stalest(const Connection *slots, int capacity, in_addr_t address, int sender_ms, long long *at) {
    int found = -1;
    *at = 0;
    for (int i = 0; i < capacity; i++) {
        const Connection &c = slots[i];
        if (c.exchange.peer.s_addr != address || (c.phase != Phase::reading && c.phase != Phase::sending)) continue;
        bool head_before_answer = found >= 0 && c.phase == Phase::reading && slots[found].phase == Phase::sending;
        bool same_kind = found >= 0 && c.phase == slots[found].phase;
        if (found < 0 || head_before_answer || (same_kind && stale_at(c, sender_ms) < *at)) {
            found = i;
            *at = stale_at(c, sender_ms);
        }
    }
    return found;
}

RoomChoice end_slot(int i) { return {RoomChoice::end_slot, i, 0, false}; }

// Room comes from a lingering connection, else from the given address's
// connection that has stopped moving (with one slot, lingering ones end on
// their own); or the wait until it does. A head that still comes, or an
// answer that still moves, keeps its slot.
RoomChoice room_from(const Connection *slots, int capacity, in_addr_t address, bool one_slot, long long now,
                     bool refused_if_another_comes) {
    int i = one_slot ? -1 : any_lingering(slots, capacity);
    if (i >= 0) return end_slot(i);
    long long at = 0;
    i = stalest(slots, capacity, address, one_slot ? stalled_sender_ms : room_wait_ms, &at);
    if (i >= 0 && now >= at) return end_slot(i);
    return {RoomChoice::wait, -1, i >= 0 ? at : 0, refused_if_another_comes};
}

}  // namespace

RoomChoice choose_room(const Connection *slots, int capacity, in_addr peer, bool others_wait, bool one_slot,
                       long long now) {
    Holders h = count_holders(slots, capacity);
    const int held = held_by(h, peer.s_addr);
    const int addresses = h.addresses + (held == 0 ? 1 : 0);
    // The share is the slots in use (all of them, unless descriptors ran
    // short first) divided among the addresses that hold or ask for one.
    if (static_cast<long long>(held) * addresses < h.in_use)
        return room_from(slots, capacity, biggest_other(h, peer.s_addr), one_slot, now, false);
    // At its share, a peer whose own connections have stopped moving is
    // refused, so that the peers behind it are seen; one whose connections
    // move waits for their room, as a burst of its own peers does.
    long long at = 0;
    stalest(slots, capacity, peer.s_addr, one_slot ? stalled_sender_ms : room_wait_ms, &at);
    const bool stale = at != 0 && now >= at;
    if (stale && others_wait) return {RoomChoice::refuse, -1, 0, true};
    // With one slot, it waits its turn.
    if (one_slot) return {RoomChoice::wait, -1, stale ? 0 : at, stale};
    return room_from(slots, capacity, peer.s_addr, false, now, stale);
}

namespace {

// The connections closed at once for each address, told at -v at most once
// every refusal_line_ms; the addresses refused longest ago give way to new
// ones.
struct Refused {
    in_addr address{};
    int untold = 0;         // closed since its last line
    long long told_at = 0;  // when its last line was printed; 0 for never
    long long last = 0;     // its last refusal
};
constexpr int refused_max = 16;
constexpr int refusal_line_ms = 10000;
Refused refused[refused_max];

void tell_refusals(Refused &r, long long now) {
    if (verbose >= 1) {
        printf("Closed %d new connection%s from %s at once: it holds its share of the slots while others wait\n",
               r.untold, r.untold == 1 ? "" : "s", inet_ntoa(r.address));
    }
    r.untold = 0;
    r.told_at = now;
}

}  // namespace

void note_refusal(in_addr peer, long long now) {
    int k = 0, oldest = 0;
    while (k < refused_max && !(refused[k].last != 0 && refused[k].address.s_addr == peer.s_addr)) {
        if (refused[k].last < refused[oldest].last) oldest = k;
        k++;
    }
    if (k == refused_max) {
        k = oldest;
        if (refused[k].untold > 0) tell_refusals(refused[k], now);
        refused[k] = Refused{};
        refused[k].address = peer;
    }
    Refused &r = refused[k];
    r.untold++;
    r.last = now;
    if (r.told_at == 0 || now - r.told_at >= refusal_line_ms) tell_refusals(r, now);
}

long long tell_refusals_due(long long now) {
    long long next = 0;
    for (Refused &r : refused) {
        if (r.untold == 0) continue;
        long long due = r.told_at + refusal_line_ms;
        if (now >= due) {
            tell_refusals(r, now);
            continue;
        }
        if (next == 0 || due < next) next = due;
    }
    return next;
}

void forget_refusals() {
    for (Refused &r : refused) r = Refused{};
}
