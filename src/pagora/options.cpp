#include "pagora/pagora.hpp"

#include "pagora_config.hpp"
#include "server/server.hpp"
#include "settings.hpp"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

int verbose = 0;                       // each -v adds 1; set only while parsing options
int dummy = 0;                         // -d sets it to 1
FILE *logfile = nullptr;               // -l opens it; never closed, lives with the process
int local_port = 9090;                 // -p replaces it
const char *bookshelf_host = nullptr;  // PAGORA_BOOKSHELF_HOST sets it, before the banner; nullptr: any
const char *directory_host = nullptr;  // PAGORA_DIRECTORY_HOST sets it, before the banner; nullptr: any
int request_wait_ms = 5000;            // fixed for the server; only tests lower it
int request_head_ms = 30000;           // fixed for the server; only tests lower it
int send_stall_ms = 30000;             // fixed for the server; only tests lower it
int stop_grace_ms = 30000;             // fixed for the server; only tests lower it
int shelf_quiet_ms = 2000;             // likewise
int shelf_wait_max_ms = 10000;         // likewise
int shelf_poll_ms = 10000;             // likewise
int shelf_watch_error = 0;             // only tests set it

namespace {

// The port that text names: 1 to 5 decimal digits and nothing else, from 0
// to 65535; -1 for anything else.
long port_number(const char *text) {
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 5 || text[digits] != '\0') return -1;
    long port = std::strtol(text, nullptr, 10);
    return port <= 65535 ? port : -1;
}

// The usage text, in its two writes; it does not mention -d.
constexpr char usage_title[] = "\n  Usage\n";
constexpr char usage_lines[] =
    "       serve -p port [-v] [-l logfile]\n"
    "       Repeat -v for more verbose output\n"
    "       -l logfile will log all dump data in ascii format to the logfile.\n";

}  // namespace

void printUsageAndExit() {
    fprintf(stderr, usage_title);
    fprintf(stderr, usage_lines);
    exit(1);
}

void read_host_names() {
    struct Variable {
        const char *name;
        const char **setting;
    };
    const Variable variables[] = {
        {"PAGORA_BOOKSHELF_HOST", &bookshelf_host},
        {"PAGORA_DIRECTORY_HOST", &directory_host},
    };
    for (const Variable &variable : variables) {
        const char *value = getenv(variable.name);
        if (value == nullptr || value[0] == '\0') continue;  // any host stays
        if (!is_host_name(value)) {
            fprintf(stderr, "%s=\"%s\" is not a host name\n", variable.name, value);
            exit(1);
        }
        *variable.setting = value;  // the environment lives as long as the process
    }
}

void process_arguments(int argc, char **argv) {
    int c;
    while ((c = getopt(argc, argv, "dvhp:l:")) != -1) {
        switch (c) {
        case 'd':
            dummy = 1;
            break;
        case 'v':
            verbose += 1;
            break;
        case 'h':
            printUsageAndExit();
        case 'p': {
            // 1 to 5 decimal digits from 0 to 65535, nothing else: a port
            // read as far as its digits go would listen on another than the
            // owner typed, or on one the system picks.
            long port = port_number(optarg);
            if (port < 0) {
                fprintf(stderr, "Port %s is out of range (0 to 65535)\n", optarg);
                printUsageAndExit();
            }
            local_port = static_cast<int>(port);
            break;
        }
        case 'l': {
            FILE *opened = fopen(optarg, "w");
            if (opened == nullptr) {
                fprintf(stderr, "Failed to open logfile %s\n", optarg);
                printUsageAndExit();
            }
            logfile = opened;  // an earlier log stays open but is no longer written
            break;
        }
        default:
            fprintf(stderr, "Unknown Switch %c\n", c);
            printUsageAndExit();
        }
    }
}
