#include "owner/owner.hpp"

#include "bookshelf/bookshelf.hpp"
#include "output/output.hpp"
#include "pagora_config.hpp"
#include "settings.hpp"
#include "system/system.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// A page put together in place; what does not fit is left out, and says so.
struct Html {
    BoundedText out;

    void raw(std::string_view piece) { out.add(piece); }
    void number(long long n) { out.add(n); }
    void address(in_addr a) {
        char shown[INET_ADDRSTRLEN];
        raw(inet_ntop(AF_INET, &a, shown, sizeof shown) ? shown : "?");
    }
    void time_of_day(long long seconds) {
        time_t when = static_cast<time_t>(seconds);
        tm local{};
        char shown[32];
        size_t length = localtime_r(&when, &local) ? strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &local) : 0;
        raw({shown, length});
    }
    // Text from a book's header, a file name or a request: escaped for HTML,
    // every byte that does not begin a whole UTF-8 character (and every
    // control byte) shown as U+FFFD.
    void text(std::string_view t);
    // A table cell of text or of a number.
    void cell(std::string_view t) {
        raw("<td>");
        text(t);
        raw("</td>");
    }
    void cell(long long n) {
        raw("<td>");
        number(n);
        raw("</td>");
    }
    // "And N" and the rest of the sentence, under a list cut short.
    void and_more(long long n, std::string_view rest) {
        raw("<p>And ");
        number(n);
        raw(rest);
    }
};

constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// The length of the UTF-8 character at the start of t, 0 when there is none.
size_t utf8_length(std::string_view t) {
    auto byte = [&](size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0u; };
    auto follows = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) { return byte(i) >= lo && byte(i) <= hi; };
    unsigned b = byte(0);
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return follows(1) ? 2 : 0;
    if (b == 0xe0) return follows(1, 0xa0) && follows(2) ? 3 : 0;
    if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) return follows(1) && follows(2) ? 3 : 0;
    if (b == 0xed) return follows(1, 0x80, 0x9f) && follows(2) ? 3 : 0;
    if (b == 0xf0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
    if (b >= 0xf1 && b <= 0xf3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
    if (b == 0xf4) return follows(1, 0x80, 0x8f) && follows(2) && follows(3) ? 4 : 0;
    return 0;
}

void Html::text(std::string_view t) {
    while (!t.empty() && !out.cut) {
        size_t n = utf8_length(t);
        if (n == 0) {
            raw(replacement);
            t.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            char c = t[0];
            switch (c) {
            case '&':
                raw("&amp;");
                break;
            case '<':
                raw("&lt;");
                break;
            case '>':
                raw("&gt;");
                break;
            case '"':
                raw("&quot;");
                break;
            case '\'':
                raw("&#39;");
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    raw(replacement);
                } else {
                    raw({&c, 1});
                }
            }
        } else {
            raw(t.substr(0, n));
        }
        t.remove_prefix(n);
    }
}

// Why the reader cannot download entry i; empty when it can.
void write_why_not(Html &html, int i) {
    const Imp &imp = imps[i];
    if (i >= bookcount) return;  // a filler: its download is the 404 after the head, as meant
    if (imp.filename[0] == '\0') {
        html.raw("could not be read");
    } else if (imp.id[0] == '\0') {
        html.raw("its identifier is empty");
    } else if (int first = find_identifier(imp.id); first != i && first >= 0) {
        html.raw("its identifier is already used by ");
        html.text(text_of(imps[first].filename));
    } else if (has_blank_or_control(imp.id)) {
        html.raw("its identifier holds a blank or control character");
    }
}

// The shelf's part of the page, made once for each read of the shelf. The
// replies that are sending it are counted, so that it is made again only
// while none is.
constexpr size_t shelf_part_max = owner_page_max - reply_own_size;
struct ShelfPart {
    char bytes[shelf_part_max];
    size_t length = 0;
    int built_from = -1;  // the shelf_loads it shows; -1 for none
    int senders = 0;      // replies being sent from it
};
ShelfPart shelf_part;

constexpr size_t row_room = 8192;  // kept free while rows go in, for the end of the part

void build_shelf_part(ShelfPart &part) {
    Html html{{part.bytes, sizeof part.bytes - row_room}};
    html.raw("<h2>The shelf</h2>\n<p>");
    html.number(bookcount);
    html.raw(bookcount == 1 ? " book" : " books");
    if (impcount > bookcount) {
        html.raw(" and ");
        html.number(impcount - bookcount);
        html.raw(" fillers (-d)");
    }
    html.raw(
        ", in the order the reader lists them.</p>\n<table>\n<tr><th>#</th><th>Title</th><th>Author</th>"
        "<th>Category</th><th>Size</th><th>Identifier</th><th>Cannot be downloaded</th></tr>\n");
    int shown = 0;
    for (; shown < impcount; shown++) {
        const Imp &imp = imps[shown];
        char *row = html.out.at;
        size_t row_left = html.out.left;
        html.raw("<tr>");
        html.cell(shown);
        html.cell(text_of(imp.title));
        html.raw("<td>");
        bool named = false;
        for (const char(*name)[imp_text] : {&imp.first, &imp.middle, &imp.last}) {
            if ((*name)[0] == '\0') continue;
            if (named) html.raw(" ");
            html.text(text_of(*name));
            named = true;
        }
        html.raw("</td>");
        html.cell(text_of(imp.category));
        html.cell(imp.size);
        html.cell(text_of(imp.id));
        html.raw("<td>");
        write_why_not(html, shown);
        html.raw("</td></tr>\n");
        if (html.out.cut) {
            html.out.at = row;  // the row that did not fit goes
            html.out.left = row_left;
            break;
        }
    }
    html.out.left += row_room;
    html.out.cut = false;
    html.raw("</table>\n");
    if (shown < impcount) {
        html.and_more(impcount - shown, " more, not shown: the page would be too large.</p>\n");
    }
    if (left_out_count > 0) {
        html.raw("<h2>Files not loaded</h2>\n<ul>\n");
        for (int i = 0; i < left_out_count && i < left_out_max && html.out.left > 1024; i++) {
            html.raw("<li>");
            html.text(left_out[i].name);
            html.raw(": ");
            html.text(left_out[i].why);
            html.raw("</li>\n");
        }
        html.raw("</ul>\n");
        if (left_out_count > left_out_max) {
            html.and_more(left_out_count - left_out_max, " more.</p>\n");
        }
    }
    part.length = static_cast<size_t>(html.out.at - part.bytes);
    part.built_from = shelf_loads;
}

// The shelf's part as the shelf is now, counted as sent from; nullptr when
// it is being sent and shows an earlier read.
const ShelfPart *shelf_part_to_send() {
    if (shelf_part.built_from != shelf_loads) {
        if (shelf_part.senders > 0) return nullptr;
        build_shelf_part(shelf_part);
    }
    shelf_part.senders++;
    return &shelf_part;
}

// True when a part of the reply lies in the shelf's part; a part that is
// sent has moved to its end, still within it.
bool sends_shelf_part(const Reply &reply) {
    for (int i = 0; i < reply.part_count; i++) {
        auto piece = reinterpret_cast<uintptr_t>(reply.parts[i].iov_base);
        auto start = reinterpret_cast<uintptr_t>(shelf_part.bytes);
        if (piece >= start && piece <= start + shelf_part.length) return true;
    }
    return false;
}

void write_proxy_line(Html &html, in_addr address, int port, bool this_machine_only) {
    html.raw("<li>Set the reader's HTTP proxy to ");
    html.address(address);
    html.raw(", port ");
    html.number(port);
    if (this_machine_only) html.raw(" (this machine only)");
    html.raw("</li>\n");
}

void write_top(Html &html, const Request &request) {
    html.raw(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Pagora</title>\n"
        "<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse}"
        "th,td{border:1px solid #bbb;padding:2px 6px;text-align:left;vertical-align:top}"
        ".when{white-space:nowrap}</style>\n"
        "</head>\n<body>\n<h1>Pagora</h1>\n<ul>\n");
    const bool loopback = (ntohl(request.local.s_addr) >> 24) == 127;
    if (!loopback) {
        write_proxy_line(html, request.local, request.local_port, false);
    } else {
        constexpr int addresses_max = 16;
        in_addr addresses[addresses_max];
        int count = machine_addresses(addresses, addresses_max);
        for (int i = 0; i < count; i++) write_proxy_line(html, addresses[i], request.local_port, false);
        write_proxy_line(html, request.local, request.local_port, true);
    }
    html.raw("</ul>\n");
}

void write_bottom(Html &html) {
    html.raw("<h2>Hosts the reader used</h2>\n");
    if (hosts_seen_count == 0) {
        html.raw("<p>None yet.</p>\n");
    } else {
        html.raw("<table>\n<tr><th>Host</th><th>Requests</th></tr>\n");
        for (int i = 0; i < hosts_seen_count; i++) {
            html.raw("<tr>");
            html.cell(hosts_seen[i].host);
            html.cell(hosts_seen[i].count);
            html.raw("</tr>\n");
        }
        html.raw("</table>\n");
    }
    html.raw("<h2>Last requests</h2>\n");
    if (recent_count == 0) {
        html.raw("<p>None yet.</p>\n");
    } else {
        html.raw("<table>\n<tr><th>Time</th><th>From</th><th>Asked for</th><th>Status</th><th>Bytes</th></tr>\n");
        for (long long k = recent_count - 1; k >= 0 && k >= recent_count - recent_max; k--) {
            const Exchange &e = recent[k % recent_max];
            html.raw("<tr><td class=\"when\">");
            html.time_of_day(e.at);
            html.raw("</td><td>");
            html.address(e.peer);
            html.raw(":");
            html.number(e.peer_port);
            html.raw("</td>");
            html.cell(e.asked);
            html.cell(e.status);
            html.cell(e.bytes);
            html.raw("</tr>\n");
        }
        html.raw("</table>\n");
    }
    html.raw("<p>The shelf was last read at ");
    html.time_of_day(shelf_read_at);
    html.raw(". Pagora " PAGORA_WIRE_VERSION ".</p>\n</body>\n</html>\n");
}

}  // namespace

Exchange recent[recent_max];          // written by note_exchange
long long recent_count = 0;           // 0: nothing served yet
HostSeen hosts_seen[hosts_seen_max];  // written by note_host
int hosts_seen_count = 0;             // 0: no host yet

void set_asked(Exchange &e, std::string_view text) {
    size_t n = text.copy(e.asked, asked_max);
    e.asked[n] = '\0';
}

void note_exchange(const Exchange &e, const Reply &reply) {
    if (e.owner_page) {
        if (sends_shelf_part(reply) && shelf_part.senders > 0) shelf_part.senders--;
        return;
    }
    Exchange &kept = recent[recent_count % recent_max];
    kept = e;
    kept.at = static_cast<long long>(time(nullptr));
    kept.bytes = reply.bytes_sent;
    recent_count++;
}

void note_host(std::string_view host) {
    static long long uses = 0;  // the count of every host noted, for the order of last use
    uses++;
    for (int i = 0; i < hosts_seen_count; i++) {
        if (host == hosts_seen[i].host) {
            hosts_seen[i].count++;
            hosts_seen[i].last_use = uses;
            return;
        }
    }
    if (host.size() >= sizeof hosts_seen[0].host) return;
    // A full table gives up the host unused for longest, so that the hosts
    // shown are those in use, in the order they came.
    if (hosts_seen_count == hosts_seen_max) {
        int unused = 0;
        for (int i = 1; i < hosts_seen_count; i++) {
            if (hosts_seen[i].last_use < hosts_seen[unused].last_use) unused = i;
        }
        memmove(&hosts_seen[unused], &hosts_seen[unused + 1],
                static_cast<size_t>(hosts_seen_count - unused - 1) * sizeof hosts_seen[0]);
        hosts_seen_count--;
    }
    HostSeen &seen = hosts_seen[hosts_seen_count++];
    memcpy(seen.host, host.data(), host.size());
    seen.host[host.size()] = '\0';
    seen.count = 1;
    seen.last_use = uses;
}

void handle_owner_request(Reply &reply, const Request &request) {
    // The top and the bottom of the page are the reply's own; the shelf's part
    // lies in a table that stays as it is while the page is sent.
    Html top{{reply.own, reply_own_size / 4}};
    write_top(top, request);
    const size_t top_length = static_cast<size_t>(top.out.at - reply.own);
    Html bottom{{top.out.at, reply_own_size - top_length}};
    write_bottom(bottom);
    const size_t bottom_length = static_cast<size_t>(bottom.out.at - (reply.own + top_length));

    constexpr std::string_view busy =
        "<p>The shelf is being sent to other browsers; load this page again in a moment to see it.</p>\n";
    const ShelfPart *part = shelf_part_to_send();
    const std::string_view pieces[] = {
        {reply.own, top_length},
        part ? std::string_view(part->bytes, part->length) : busy,
        {reply.own + top_length, bottom_length},
    };
    reply_200(reply, "text/html", pieces, 3);
}
