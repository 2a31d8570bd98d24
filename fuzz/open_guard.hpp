// Watches every file the server opens while a request is served. The link
// wraps open, open64, openat, fopen, fopen64 and opendir (-Wl,--wrap=...):
// between open_guard_begin and open_guard_end each call is recorded, and one
// that writes, or whose path resolves outside the root folder (realpath of the
// path, or of its directory when it does not exist, and the descriptor's own
// path once it is open), aborts. Outside that span, libFuzzer and the harness
// open what they like.
#pragma once

#include <string>
#include <vector>

void open_guard_begin(const std::string &root);  // root: a real path, no trailing '/'
void open_guard_end();

// The paths opened (or tried) since the last open_guard_begin.
const std::vector<std::string> &open_guard_paths();
