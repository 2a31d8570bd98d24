// The owner page, for a browser's GET /: where to point the reader, the shelf
// and why a book cannot be downloaded, the files left out, the hosts the
// reader used and its last requests. It sits above the handlers' rooms, which
// it reads (the shelf), and below the loop, which tells it of every exchange
// at its end.
#pragma once

#include "output/output.hpp"

#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t asked_max = 160;  // what an exchange asked for, as the page shows it

// One exchange: who asked, for what, and what the answer was.
struct Exchange {
    long long at = 0;  // seconds since 1970, once noted
    in_addr peer{};
    uint16_t peer_port = 0;
    char asked[asked_max + 1] = "";  // the target, or the first line when there is none; cut to fit
    int status = 0;                  // 200 or 404 once decided
    long long bytes = 0;             // bytes sent, once noted
    bool owner_page = false;         // the page's own answers are not listed
};

// Sets what e asked for, cut to asked_max bytes.
void set_asked(Exchange &e, std::string_view text);

// Notes the end of an exchange with the reply it was answered with, whatever
// of it was sent: the loop calls it once for every answer decided.
void note_exchange(const Exchange &e, const Reply &reply);

// Counts a request on host; a new host takes the place of the one used
// longest ago once hosts_seen_max are kept.
void note_host(std::string_view host);

// What the page lists: the last exchanges, the newest at
// (recent_count - 1) % recent_max, and the hosts in use, in the order they came.
inline constexpr int recent_max = 20;
extern Exchange recent[recent_max];
extern long long recent_count;  // all exchanges noted so far
struct HostSeen {
    char host[256 + 8];  // a host name, at most 253 characters, ':' and a port
    long long count;
    long long last_use;  // the order of the last request on it
};
inline constexpr int hosts_seen_max = 16;
extern HostSeen hosts_seen[hosts_seen_max];
extern int hosts_seen_count;

// Every text from a book, a file name or a request is escaped for HTML, bytes
// that are not UTF-8 shown as U+FFFD. The shelf's part of the page is made
// once for each read of the shelf and sent from one table; asked for while
// that table is being sent and the shelf has been read since, the page says
// to load it again in a moment.
inline constexpr size_t owner_page_max = 2 * 1024 * 1024;  // the whole page, at most
void handle_owner_request(Reply &reply, const Request &request);
