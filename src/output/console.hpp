// The console that nobody reads never stops the server: once console_start
// has run, standard output and standard error each go through a bounded
// buffer of console_buffer_size bytes that is written out as its reader takes
// it, never waiting. What does not fit is dropped, whole lines at a time,
// until that stream has taken half of it; then one line says "(N console
// lines dropped)". A write that fails (a full disk) drops the lines held but
// the rest of a line already begun, and the stream is tried again at its next
// line, the same note coming first. No descriptor that other processes share
// is made non-blocking. Control bytes other than TAB and LF, a CR without its
// LF, DEL and the C1 controls (in UTF-8 or as bytes outside it) are shown as
// \x and two hex digits a byte: request text, header strings and file names
// reach the console.
#pragma once

#include <cstddef>

inline constexpr size_t console_buffer_size = 256 * 1024;

void console_start();

// Standard output's lines wait until this runs (at a connection's end and
// before the loop waits), standard error is written or 8 KiB have gathered.
// Writes out what each stream's reader takes now; true when nothing is left.
bool console_flush();

// Writes out what is left, waiting at most ms for the readers; at exit.
void console_drain(int ms);
