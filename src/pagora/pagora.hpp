// Start-up: the process-wide settings, the option parser and the entry point.
#pragma once

#include <netinet/in.h>
#include <cstdio>

// Settings, written only while the options are parsed, read everywhere after.
extern int verbose;        // console verbosity: each -v adds 1
extern int dummy;          // -d: append 80 filler books after the shelf
extern FILE *logfile;      // -l: the traffic log; nullptr means none
extern int local_port;     // -p: TCP port to listen on

// Listening state, filled during start-up.
extern int ls;             // the listening socket
extern sockaddr_in local;  // all IPv4 interfaces at local_port

// Reads the command line into the settings; ends the process on -h and on
// every error.
void process_arguments(int argc, char **argv);

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void printUsageAndExit();

// The whole server: banner, options, socket, shelf, connection loop. Returns
// the exit status.
int pagora_main(int argc, char **argv);
