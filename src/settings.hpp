// The process-wide settings: written once while start-up reads the command
// line, only read afterwards. Every layer may include this; it includes
// nothing of the project. Defined in pagora/options.cpp.
#pragma once

#include <cstdio>

extern int verbose;     // console verbosity: each -v adds 1
extern int dummy;       // -d: append 80 filler books after the shelf
extern FILE *logfile;   // -l: the traffic log; nullptr means none
extern int local_port;  // -p: TCP port to listen on
