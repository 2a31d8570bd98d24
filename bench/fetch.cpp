// A small HTTP client for the benchmark: sends an absolute-form GET to a server
// on loopback, as to a proxy, over a new connection each time, and reads the
// response to the close with a large buffer, so that the client is not what
// limits a download.
//
//   fetch PORT URL SECONDS [RESPONSES]   repeat for that long (or that many
//                                        responses, if fewer, or until SIGTERM);
//                                        print the counts
//   fetch --save PORT URL FILE   one response, whole, into FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t read_size = 4 << 20;          // bytes per read: far more than a socket buffer holds
constexpr size_t head_keep = 16384;            // bytes kept from the start to find the head's end
constexpr long long max_responses = 10000000;  // a bound besides the time

char buffer[read_size];

// Set by SIGTERM, which a load that runs beside a measurement gets when it is
// to end: the call it waits in returns, the response it was on is not counted.
volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

struct Response {
    bool ok = false;      // connected, sent, and the body matched its Content-Length
    long long total = 0;  // bytes received, head included
    long long body = 0;   // bytes after the head
    std::string start;    // the first head_keep bytes
};

std::string request_for(const std::string &url) {
    std::string host = url;
    size_t at = host.find("://");
    if (at != std::string::npos) host = host.substr(at + 3);
    host = host.substr(0, host.find('/'));
    return "GET " + url + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: pagora-bench\r\nAccept: */*\r\n\r\n";
}

Response fetch_once(int port, const std::string &request, FILE *save) {
    Response r;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || stopping || connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (s >= 0) close(s);
        return r;
    }
    if (send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(s);
        return r;
    }
    for (;;) {
        ssize_t got = recv(s, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR && !stopping) continue;
        if (got <= 0) break;
        if (r.start.size() < head_keep)
            r.start.append(buffer, std::min(static_cast<size_t>(got), head_keep - r.start.size()));
        if (save) fwrite(buffer, 1, static_cast<size_t>(got), save);
        r.total += got;
    }
    close(s);

    size_t end = r.start.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.body = r.total - static_cast<long long>(end + 4);
    std::string_view head(r.start.data(), end);
    size_t length_at = head.find("Content-Length: ");
    // The 404 response has no length: the close ends it.
    r.ok = length_at == std::string_view::npos || atoll(head.data() + length_at + 16) == r.body;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--save") == 0) {
        FILE *out = fopen(argv[4], "wb");
        if (out == nullptr) {
            perror(argv[4]);
            return 2;
        }
        Response r = fetch_once(atoi(argv[2]), request_for(argv[3]), out);
        fclose(out);
        return r.total > 0 ? 0 : 1;
    }
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s PORT URL SECONDS [RESPONSES] | --save PORT URL FILE\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const std::string request = request_for(argv[2]);
    const double seconds = atof(argv[3]);
    const long long wanted = argc == 5 ? std::clamp(atoll(argv[4]), 1LL, max_responses) : max_responses;

    // No SA_RESTART: a connect or recv under way returns at the signal.
    struct sigaction on_term {};
    on_term.sa_handler = stop;
    sigaction(SIGTERM, &on_term, nullptr);

    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    double elapsed = 0;
    long long responses = 0, failed = 0, body_bytes = 0, first_total = -1;
    while (responses < wanted && elapsed < seconds && !stopping) {
        Response r = fetch_once(port, request, nullptr);
        if (stopping) break;
        responses++;
        if (first_total < 0) first_total = r.total;
        // Like ab: a response of another length than the first counts as failed.
        if (!r.ok || r.total != first_total) failed++;
        body_bytes += r.body;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    }
    printf("responses %lld failed %lld body_bytes %lld seconds %.6f\n", responses, failed, body_bytes, elapsed);
    return 0;
}
