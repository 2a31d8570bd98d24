// The least a server of this design can do for one request: accept, read the
// head, send one fixed response, close; one connection at a time. The benchmark
// compares Pagora to it as to the physical limit. It answers every request with
// the same bytes: the response file from memory in one write, or, with a body
// file, that response as the head and the body through sendfile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int head_max = 8192;      // as much of a request as Pagora reads
constexpr int backlog = SOMAXCONN;  // the same listen backlog as Pagora's

std::string read_whole_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        exit(2);
    }
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    fclose(f);
    return bytes;
}

// Reads until the blank line that ends the head, a full buffer, the peer's
// close or an error. The bytes are not looked at otherwise.
void read_head(int s) {
    char buf[head_max + 1];  // +1 for the NUL that ends the search
    size_t total = 0;
    while (total < head_max) {
        ssize_t got = read(s, buf + total, head_max - total);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        total += static_cast<size_t>(got);
        buf[total] = '\0';
        if (strstr(buf, "\r\n\r\n") != nullptr) return;
    }
}

bool write_all(int s, const char *p, size_t n, int flags) {
    while (n > 0) {
        ssize_t sent = send(s, p, n, flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s port response-file [body-file]\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const std::string response = read_whole_file(argv[2]);
    int body = -1;
    off_t body_size = 0;
    if (argc == 4) {
        body = open(argv[3], O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (body < 0 || fstat(body, &st) != 0) {
            perror(argv[3]);
            return 2;
        }
        body_size = st.st_size;
    }

    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(ls, backlog) != 0) {
        perror("reference server");
        return 2;
    }

    for (;;) {
        int rs = accept(ls, nullptr, nullptr);
        if (rs < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("accept");
            return 1;
        }
        read_head(rs);
        if (body < 0) {
            write_all(rs, response.data(), response.size(), 0);
        } else if (write_all(rs, response.data(), response.size(), MSG_MORE)) {
            // MSG_MORE: the head leaves in the first segment of the body.
            off_t offset = 0;
            while (offset < body_size) {
                ssize_t sent = sendfile(rs, body, &offset, static_cast<size_t>(body_size - offset));
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) break;
            }
        }
        close(rs);
    }
}
