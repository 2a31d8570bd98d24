// Everything written to a connection and to the traffic log: response heads,
// the 404 answer, file bodies and the hex dumps of the traffic.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string_view>
#include <utility>

// Longest wait for a peer to take at least one more response byte. Any byte it
// takes starts the wait again, so a reader that keeps taking bytes is never
// cut, however slowly it reads.
inline constexpr int send_stall_ms = 30000;

// A file body keeps at most about this many bytes queued and not yet sent.
// Queued beyond what the reader's window takes, the kernel sends the rest as
// the reader's acknowledgements come in, on the reader's processor and after
// its reads; kept this low, each next sendfile sends it, beside the reader.
// Downloads over loopback take about a quarter less time, and a slow reader
// holds a small queue instead of megabytes.
inline constexpr int file_unsent_max = 65536;

inline constexpr char response_404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
static_assert(sizeof response_404 - 1 == 26, "the 404 response is 26 bytes");

// Owns one open descriptor and closes it; moves, never copies.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct stat;

// True when a call on a non-blocking descriptor returned result because it
// would have had to wait.
bool would_block(ssize_t result);

// Opens a file for reading without blocking on FIFOs or devices: an empty
// holder unless it is a regular file. Its length at the open goes to *size,
// and all it says of itself then to *seen when that is given.
UniqueFd open_regular_file(const char *filename, long long *size, struct stat *seen = nullptr);

// Writes all l bytes to f, dumping them to the traffic log first when one is
// open; true when all of them went out. False when the peer has gone, or took
// no byte for send_stall_ms: such a connection is shut, so every later write to
// it fails at once, and its close resets it.
bool write_quick(int f, const char *buf, size_t l);

// True when the writes gave up the connection f because its peer stalled;
// the answer is given once, and the next connection starts afresh.
bool forget_given_up(int f);

// Appends one hex dump to the traffic log: dir 1 for received, 0 for sent. The
// first write that fails says "traffic log: <reason>" on standard error once;
// nothing is written after it, so the log stays an exact prefix of the traffic.
void record(int dir, const char *buf, size_t length);

// record for bytes that lie in several pieces of memory: one dump of all of
// them, in order, as if they were one buffer.
void record_parts(int dir, const std::string_view *parts, size_t count);

// Sends the 200 head announcing length bytes of the given content type; the
// caller sends the body right after it when this says the head went out.
bool send_head_200(int out, long long length, const char *type);

// Sends the 200 head and the whole body from memory: as two writes (and two
// sent dumps) when a traffic log is open, else in one writev.
void send_response_200(int out, const char *type, const char *body, size_t length);

// send_response_200 for a body that lies in several pieces of memory, sent in
// order as one body: no piece is copied to put them together.
void send_response_200(int out, const char *type, const std::string_view *body_parts, size_t count);

// Sends the 200 head for size bytes of the given type and at most that many
// bytes of the open file fd, as send_head_200 and send_file do.
void send_file_200(int out, int fd, long long size, const char *type);

// Sends the 404 response.
void not_found(int out);

// Sends at most length bytes of the named file, stopping at the first write
// that fails; the 404 response instead when it cannot be opened (after a 200
// head, that is what the peer then sees).
void copy_file(int out, const char *filename, long long length);

// Sends at most length bytes of the open file fd from where it stands,
// stopping at the first write that fails; a file that shrank sends what it has.
void send_file(int out, int fd, long long length);

// Flushes the console and the traffic log, so that nothing already served is
// lost when the server is killed.
void flush_output();
