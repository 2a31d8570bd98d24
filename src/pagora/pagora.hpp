// Start-up: the option parser and the whole server from banner to exit.
#pragma once

// Takes the host names from PAGORA_BOOKSHELF_HOST and PAGORA_DIRECTORY_HOST
// when they are set and not empty; ends the process with status 1, saying
// why, when one is not a host name.
void read_host_names();

// Reads the command line into the settings; ends the process on -h and on
// every error.
void process_arguments(int argc, char **argv);

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void printUsageAndExit();

// The whole server: banner, options, socket, shelf, connection loop. Returns
// the exit status.
int pagora_main(int argc, char **argv);
