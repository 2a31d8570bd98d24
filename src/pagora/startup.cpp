#include "pagora/pagora.hpp"

#include "bookshelf/bookshelf.hpp"
#include "server/server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

int ls = -1;          // the listening socket, opened once at start-up
sockaddr_in local{};  // filled at start-up from local_port

int pagora_main(int argc, char **argv) {
    // A service manager reads standard output through a pipe, where stdio
    // would otherwise hold whole blocks back; each line goes out as printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("Pagora v0.2 Build %s\n", "27-Aug-2008");
    printf("Simple eLibrarian for REB1200/EBW1150\n");
    printf("Bookshelf from     \"shelf/\"\n");
    printf("Bookstore from     \"bookstore/index.html\"\n");
    printf("Html content from  \"content/\"\n");

    process_arguments(argc, argv);

    // A peer that goes away mid-response must not end the server.
    signal(SIGPIPE, SIG_IGN);

    ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) {
        perror("socket");
        exit(1);
    }

    local = sockaddr_in{};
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
    listen(ls, 5);

    load_directory("shelf");
    flush_output();

    serve_connections();
    return close(ls);
}
