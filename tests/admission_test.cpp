// Who gives up a slot for a waiting peer: the choice over a table of slots,
// one case for each rule of the fair share.
#include "server/server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

// Fixed, so that expected times are exact, and larger than the longest ms_ago (6,000), so that no
// computed time falls to 0 or below.
constexpr long long now = 100000;

// One slot as a case sets it: its phase, its peer's address, and when its
// head began to be waited for or its answer last moved (ms before now).
struct Held {
    Phase phase;
    const char *peer;
    // Without effect for a lingering or free slot, where set_slot leaves both times 0.
    long long ms_ago;
};

// One row: the table, the peer that asks and the choice expected. slot is compared only for
// end_slot, retry_in and refused_if_another_comes only for wait.
struct Case {
    const char *name;
    std::vector<Held> slots;  // with fill_rest, the rest is taken by 127.0.0.1's answers that move
    bool fill_rest;
    const char *waiting;
    bool others_wait;
    bool one_slot;
    RoomChoice::What what;
    int slot;            // end_slot: which
    long long retry_in;  // wait: retry_at - now, or -1 for a slot freeing (0)
    bool refused_if_another_comes;
};

in_addr address(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// The 64 request buffers of 8,193 bytes alone take 524,352 bytes. The rows share this table, and
// each rewrites every slot.
Connection table[connection_slots];  // too large for the stack

// Writes both times on each call, so that no time from the row before stays in a reused slot. No
// descriptor is opened: fd stays -1.
void set_slot(Connection &c, const Held &h) {
    c.phase = h.phase;
    c.exchange.peer = address(h.peer);
    c.waiting_since = h.phase == Phase::reading ? now - h.ms_ago : 0;
    c.last_progress = h.phase == Phase::sending ? now - h.ms_ago : 0;
}

TEST(Admission, RoomComesFromTheAddressWithTheMostAndOnlyFromWhatStoppedMoving) {
    // The ages lie on either side of room_wait_ms (500): 600 is past it, while 100 leaves 400 ms
    // to wait, the second row's retry_in.
    const Held stale_head{Phase::reading, "127.0.0.1", 600}, fresh_head{Phase::reading, "127.0.0.1", 100};
    // The same limit for senders: 900 is past it, while 10 leaves 490 ms, as expected where the
    // asking peer's own connections all move.
    const Held stalled{Phase::sending, "127.0.0.1", 900}, moving{Phase::sending, "127.0.0.1", 10};
    const Case cases[] = {
        {"under its share: the biggest address's head that has waited longest",
         {fresh_head, stale_head, stalled},
         true,
         "127.0.0.2",
         false,
         false,
         RoomChoice::end_slot,
         1,
         0,
         false},
        {"under its share: fresh heads only, a wait until the oldest is of age",
         {fresh_head, moving},
         true,
         "127.0.0.2",
         false,
         false,
         RoomChoice::wait,
         -1,
         400,
         false},
        {"under its share: the slowest sender once no head is left",
         {moving, stalled, moving},
         true,
         "127.0.0.2",
         false,
         false,
         RoomChoice::end_slot,
         1,
         0,
         false},
        {"a lingering connection goes first, whoever holds it",
         {stale_head, {Phase::lingering, "127.0.0.9", 0}},
         true,
         "127.0.0.2",
         false,
         false,
         RoomChoice::end_slot,
         1,
         0,
         false},
        {"at its share, its connections stopped, others waiting: refused",
         {stale_head},
         true,
         "127.0.0.1",
         true,
         false,
         RoomChoice::refuse,
         -1,
         0,
         true},
        {"at its share, its connections moving: it waits, as a burst does",
         {},
         true,
         "127.0.0.1",
         true,
         false,
         RoomChoice::wait,
         -1,
         490,
         false},
        {"at its share with nobody behind it: its own stale head",
         {stale_head},
         true,
         "127.0.0.1",
         false,
         false,
         RoomChoice::end_slot,
         0,
         0,
         false},
        {"one slot: a sender that moved 2 s ago keeps it for 3 s more",
         {{Phase::sending, "127.0.0.1", 2000}},
         false,
         "127.0.0.2",
         false,
         true,
         RoomChoice::wait,
         -1,
         3000,
         false},
        {"one slot: a sender that took nothing for 6 s gives it up",
         {{Phase::sending, "127.0.0.1", 6000}},
         false,
         "127.0.0.2",
         false,
         true,
         RoomChoice::end_slot,
         0,
         0,
         false},
        {"one slot: a head still coming gives it up",
         {{Phase::reading, "127.0.0.1", 600}},
         false,
         "127.0.0.2",
         false,
         true,
         RoomChoice::end_slot,
         0,
         0,
         false},
        {"one slot: its own address waits its turn",
         {{Phase::sending, "127.0.0.1", 6000}},
         false,
         "127.0.0.1",
         false,
         true,
         RoomChoice::wait,
         -1,
         -1,
         true},
    };
    for (const Case &c : cases) {
        const int capacity = c.one_slot ? 1 : connection_slots;
        // Goes over all 64 slots even when capacity is 1. Those past the row's own become senders
        // that moved 10 ms ago, or free ones without fill_rest.
        for (int i = 0; i < connection_slots; i++) {
            const bool given = i < static_cast<int>(c.slots.size());
            set_slot(table[i], given ? c.slots[static_cast<size_t>(i)]
                                     : Held{c.fill_rest ? Phase::sending : Phase::free, "127.0.0.1", 10});
        }
        RoomChoice got = choose_room(table, capacity, address(c.waiting), c.others_wait, c.one_slot, now);
        EXPECT_EQ(got.what, c.what) << c.name;
        if (c.what == RoomChoice::end_slot) {
            EXPECT_EQ(got.slot, c.slot) << c.name;
        }
        if (c.what == RoomChoice::wait) {
            // A retry_in of -1 expects a retry_at of 0, a wait with no set time; 400 expects
            // 100,400.
            EXPECT_EQ(got.retry_at, c.retry_in < 0 ? 0 : now + c.retry_in) << c.name;
            EXPECT_EQ(got.refused_if_another_comes, c.refused_if_another_comes) << c.name;
        }
    }
}

}  // namespace
