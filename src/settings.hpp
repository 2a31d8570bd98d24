// The process-wide settings: written once while start-up reads the command
// line, only read afterwards. Every layer may include this; it includes
// nothing of the project. Defined in pagora/options.cpp.
#pragma once

#include <cstdio>

extern int verbose;     // console verbosity: each -v adds 1
extern int dummy;       // -d: append 80 filler books after the shelf
extern FILE *logfile;   // -l: the traffic log; nullptr means none
extern int local_port;  // -p: TCP port to listen on

// The host names a route takes, from PAGORA_BOOKSHELF_HOST and
// PAGORA_DIRECTORY_HOST, read before the banner; nullptr takes any host name.
extern const char *bookshelf_host;
extern const char *directory_host;
// The longest host name accepted: 253 characters, ':' and a 5-digit port.
inline constexpr int host_name_max = 253 + 1 + 5;

// The limits on a peer, in milliseconds. Fixed for the server; in-process
// tests lower them so that a run takes seconds, not minutes.
extern int request_wait_ms;  // longest wait for more request bytes (5,000)
extern int request_head_ms;  // longest time for a whole head, from its first wait (30,000)
extern int send_stall_ms;    // longest time a peer may take no byte of its answer (30,000)
extern int stop_grace_ms;    // after SIGTERM, how long answers in progress may take (30,000)
// How long the shelf must be quiet after a change before it is read again (2,000).
extern int shelf_quiet_ms;
// The longest a change of the shelf waits for its read, however long writing
// goes on beside it (10,000).
extern int shelf_wait_max_ms;
// How often a shelf that cannot be watched is looked at for changes (10,000).
extern int shelf_poll_ms;
// 0; tests set an errno here to make the shelf's watch fail with it, as the
// kernel's limits make it fail, so that the shelf is polled.
extern int shelf_watch_error;
