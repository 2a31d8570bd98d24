#include "pagora/pagora.hpp"

#include "bookshelf/bookshelf.hpp"
#include "output/console.hpp"
#include "output/output.hpp"
#include "pagora_config.hpp"
#include "server/server.hpp"
#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// At exit, how long the console's readers get to take what is left.
constexpr int console_drain_ms = 2000;

// The banner, one print call per line. The store page served is
// store/index.html; the banner has always named bookstore/index.html.
constexpr char banner_version[] = "Pagora v" PAGORA_WIRE_VERSION " Build %s\n";
constexpr char banner_build_date[] = "27-Aug-2008";
constexpr char banner_title[] = "Simple eLibrarian for REB1200/EBW1150\n";
constexpr char banner_shelf[] = "Bookshelf from     \"shelf/\"\n";
constexpr char banner_store[] = "Bookstore from     \"bookstore/index.html\"\n";
constexpr char banner_content[] = "Html content from  \"content/\"\n";
// Shown only for a name that the environment set.
constexpr char banner_bookshelf_host[] = "Bookshelf host     \"%s\"\n";
constexpr char banner_directory_host[] = "Directory host     \"%s\"\n";

// True when the environment variable is set to a name, which read_host_names
// has then taken.
bool is_set(const char *variable) {
    const char *value = getenv(variable);
    return value != nullptr && value[0] != '\0';
}

// Opens each of descriptors 0, 1 and 2 that is not open on /dev/null, lowest
// first, so that no socket or log takes a console's number and gets its text;
// exits with status 1 when /dev/null cannot be opened.
void open_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is fd, as all below it are open.
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) {
            perror("/dev/null");
            exit(1);
        }
    }
}

// Tells the owner what to type into the reader and the browser: each of the
// machine's addresses with the port bound (the one the system chose for -p 0).
void say_where_to_reach(int ls) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    int port = getsockname(ls, reinterpret_cast<sockaddr *>(&bound), &length) == 0 ? ntohs(bound.sin_port) : local_port;
    constexpr int shown_max = 16;
    in_addr addresses[shown_max];
    int count = machine_addresses(addresses, shown_max);
    char text[INET_ADDRSTRLEN];
    for (int i = 0; i < count; i++)
        fprintf(stderr, "Reader proxy: %s port %d\n", inet_ntop(AF_INET, &addresses[i], text, sizeof text), port);
    in_addr first{};
    first.s_addr = count > 0 ? addresses[0].s_addr : htonl(INADDR_LOOPBACK);
    fprintf(stderr, "Owner page: http://%s:%d/\n", inet_ntop(AF_INET, &first, text, sizeof text), port);
}

}  // namespace

int pagora_main(int argc, char **argv) {
    open_standard_streams();
    // Each connection may hold a socket and a file: as many descriptors as
    // the system allows this process, not only the first thousand.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A peer that goes away mid-response, or a console reader that goes away
    // early, must not end the server: ignored before the first byte is printed.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a console file or traffic log that reaches a file-size limit:
    // the write fails, and the console comes back as after a full disk.
    signal(SIGXFSZ, SIG_IGN);

    // From here on a console that nobody reads holds nothing up, and each
    // line goes out as printed (a service manager reads through a pipe).
    // Whatever way the process ends, its readers get a while to take the rest.
    console_start();
    atexit([] { console_drain(console_drain_ms); });

    read_host_names();

    printf(banner_version, banner_build_date);
    printf(banner_title);
    printf(banner_shelf);
    printf(banner_store);
    printf(banner_content);
    if (is_set("PAGORA_BOOKSHELF_HOST")) printf(banner_bookshelf_host, bookshelf_host);
    if (is_set("PAGORA_DIRECTORY_HOST")) printf(banner_directory_host, directory_host);

    process_arguments(argc, argv);

    int ls = socket(AF_INET, SOCK_STREAM, 0);  // the listening socket
    if (ls < 0) {
        perror("socket");
        exit(1);
    }

    // All IPv4 interfaces at local_port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    printf("\nListening on INADDR_ANY:%d\n", local_port);

    int reuse = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    if (bind(ls, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        perror("bind");
        exit(1);
    }
    // A household's devices connect at once; a backlog of a few would drop
    // some of them, each drop costing its peer a second before it retries.
    if (listen(ls, SOMAXCONN) < 0) {
        perror("listen");
        exit(1);
    }
    say_where_to_reach(ls);
    flush_output();  // before a long shelf, where to point the reader

    load_directory(shelf_dir);
    flush_output();

    // It returns after a signal to stop (with ls closed), or when accepting
    // failed for good.
    bool stopped = serve_connections(ls);
    if (!stopped) close(ls);
    return stopped ? 0 : 1;
}
