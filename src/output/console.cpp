#include "output/console.hpp"

#include "system/system.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// How a stream's text reaches its reader without the server ever waiting.
enum class Way {
    own,     // a description of its own, made non-blocking: a pipe or terminal
    socket,  // a socket (the journal's stream): each send says not to wait
    polled,  // a pipe that could not be opened again: polled, then at most PIPE_BUF
    plain,   // a file or a device that never holds a writer back
};

struct ConsoleStream {
    int fd = -1;
    Way way = Way::plain;
    bool failed = false;  // its last write failed (a full disk): tried again at its next line
    char ring[console_buffer_size];
    size_t start = 0, length = 0;  // the text waiting, from start, wrapping round
    long long dropped = 0;         // whole lines dropped since the stream last took text
    bool dropping_line = false;    // the start of the line being added was dropped
    bool in_line = false;          // the text kept ends inside a line: room is kept to end it
    bool written_in_line = false;  // the reader has the start of the line at start, not its end
    // A note still waiting: where it ends, counted from start (0: none), and
    // the count it gives, so that a note lost with a failed write is counted
    // again. One waits at a time.
    size_t note_end = 0;
    long long noted = 0;
    // The end of the text printed last, a CR or part of a character, until
    // what follows tells how it is shown: at the latest the end of its line.
    char held[3];
    size_t held_length = 0;
};

ConsoleStream console_out, console_err;

// Standard output's text is written out once this much of it waits, even
// before the console's flush.
constexpr size_t console_gathered_max = 8192;

void ring_add(ConsoleStream &s, const char *text, size_t n) {
    size_t end = (s.start + s.length) % sizeof s.ring;
    size_t first = n < sizeof s.ring - end ? n : sizeof s.ring - end;
    memcpy(s.ring + end, text, first);
    memcpy(s.ring, text + first, n - first);
    s.length += n;
}

// Once the stream has taken text again, the count of what was dropped. Lines
// go on being dropped until half the buffer is free: a line short enough for
// what room a full buffer has left would stand between two notes, cut off
// from the lines it belongs with.
void add_note(ConsoleStream &s) {
    if (s.dropped == 0 || s.dropping_line || s.in_line || s.note_end > 0 || s.length > sizeof s.ring / 2) return;
    char note[64];
    int n = snprintf(note, sizeof note, "(%lld console lines dropped)\n", s.dropped);
    if (n < 0 || static_cast<size_t>(n) > sizeof s.ring - s.length) return;
    ring_add(s, note, static_cast<size_t>(n));
    s.note_end = s.length;
    s.noted = s.dropped;
    s.dropped = 0;
}

// Adds text a line at a time: a line that does not fit is dropped whole,
// or, when its start was already kept (stdio hands a long line over in
// pieces), ended where it was cut.
void add_text(ConsoleStream &s, const char *text, size_t n) {
    while (n > 0) {
        const char *newline = static_cast<const char *>(memchr(text, '\n', n));
        size_t piece = newline ? static_cast<size_t>(newline - text) + 1 : n;
        bool line_ends = newline != nullptr;
        if (!s.dropping_line) {
            if (!s.in_line) add_note(s);
            // A piece that leaves its line open keeps room for the newline
            // that may have to end it.
            size_t needed = piece + (line_ends ? 0 : 1);
            size_t room = sizeof s.ring - s.length - (s.in_line ? 1 : 0);
            // A line the reader has the start of is finished, even while
            // the lines after it are dropped.
            if ((s.dropped == 0 || s.in_line) && needed <= room) {
                ring_add(s, text, piece);
                s.in_line = !line_ends;
            } else {
                if (s.in_line) {
                    ring_add(s, "\n", 1);  // the room kept for it
                    s.in_line = false;
                }
                s.dropping_line = true;
            }
        }
        if (s.dropping_line && line_ends) {
            s.dropped++;
            s.dropping_line = false;
        }
        text += piece;
        n -= piece;
    }
}

// A write failed (a full disk, an I/O error, a reader gone): the lines held
// are dropped and counted, but for the rest of a line the reader has the
// start of, which the next write finishes, so that no line is cut.
void drop_held(ConsoleStream &s) {
    size_t keep = 0;
    if (s.written_in_line) {
        while (keep < s.length && s.ring[(s.start + keep) % sizeof s.ring] != '\n') keep++;
        if (keep < s.length) keep++;  // its newline
    }
    long long lines = 0;
    for (size_t i = keep; i < s.length; i++) lines += s.ring[(s.start + i) % sizeof s.ring] == '\n';
    if (s.note_end > keep) {  // the note is among them: the lines it counted are lost again
        lines += s.noted - 1;
        s.note_end = 0;
    }
    if (s.in_line && keep < s.length) {  // the rest of the last line is dropped as it comes
        s.in_line = false;
        s.dropping_line = true;
    }
    s.dropped += lines;
    s.length = keep;
}

// Writes what the reader takes now; true when nothing is left.
bool push(ConsoleStream &s) {
    while (s.length > 0) {
        size_t span = s.length < sizeof s.ring - s.start ? s.length : sizeof s.ring - s.start;
        ssize_t n;
        switch (s.way) {
        case Way::socket:
            n = send(s.fd, s.ring + s.start, span, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Way::polled: {
            pollfd room{s.fd, POLLOUT, 0};
            if (poll(&room, 1, 0) <= 0) return false;
            // A pipe with room takes PIPE_BUF bytes whole, without waiting.
            n = write(s.fd, s.ring + s.start, span < PIPE_BUF ? span : PIPE_BUF);
            break;
        }
        default:
            n = write(s.fd, s.ring + s.start, span);
            break;
        }
        if (n > 0) {
            auto taken = static_cast<size_t>(n);
            s.written_in_line = s.ring[(s.start + taken - 1) % sizeof s.ring] != '\n';
            s.start = (s.start + taken) % sizeof s.ring;
            s.length -= taken;
            s.note_end = s.note_end > taken ? s.note_end - taken : 0;
            s.failed = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (would_block(n)) return false;
        // Even a pipe's reader may come back (a named pipe opened again).
        s.failed = true;
        drop_held(s);
        return s.length == 0;
    }
    return true;
}

// The bytes of the UTF-8 character text starts with (2 to 4) when they are
// one, whole; 0 when they are not one; -1 when text ends before it could be
// told.
int utf8_character(std::string_view text) {
    auto lead = static_cast<unsigned char>(text[0]);
    int length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    // The second byte's range shuts out overlong forms, surrogates and what
    // lies past U+10FFFF.
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    if (lead < 0xc2 || lead > 0xf4) return 0;
    for (int i = 1; i < length; i++) {
        if (static_cast<size_t>(i) >= text.size()) return -1;
        auto c = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return 0;
    }
    return length;
}

// A console line may carry bytes from the network, a book's header or a file
// name. So that none reaches the owner's terminal as a command, these are
// shown as \x and two hex digits a byte: a control byte other than TAB and
// LF, a CR that no LF follows (it would take the terminal back to the line's
// start, to write another over it), DEL, and the C1 controls U+0080 to U+009F,
// in UTF-8 or as bytes of their own outside UTF-8. Writes into shown, which
// has room for four bytes each of text's, what it shows of text; *told is how
// far it got: what is left may still turn out to be a CR LF or a character.
size_t show_text(std::string_view text, char *shown, size_t *told) {
    static constexpr char hex[] = "0123456789abcdef";
    size_t used = 0, i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        bool escaped = false;
        if (c == '\r') {
            if (i + 1 == text.size()) break;
            escaped = text[i + 1] != '\n';
        } else if (c < 0x80) {
            escaped = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
        } else {
            int character = utf8_character(text.substr(i));
            if (character < 0) break;
            if (character > 0) length = static_cast<size_t>(character);
            escaped = character == 0 ? c <= 0x9f : c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        }
        for (size_t k = i; k < i + length; k++) {
            auto byte = static_cast<unsigned char>(text[k]);
            if (escaped) {
                shown[used++] = '\\';
                shown[used++] = 'x';
                shown[used++] = hex[byte >> 4];
                shown[used++] = hex[byte & 0x0f];
            } else {
                shown[used++] = static_cast<char>(byte);
            }
        }
        i += length;
    }
    *told = i;
    return used;
}

ssize_t stream_write(void *cookie, const char *text, size_t n) {
    auto &s = *static_cast<ConsoleStream *>(cookie);
    // Where the two streams share a terminal or a file, standard output's
    // lines waiting for the next flush go first, in the order printed.
    if (&s == &console_err) push(console_out);
    // stdio hands a long line over in pieces, which may part a CR from its LF
    // or a character's bytes: what cannot be told yet waits for the next.
    for (size_t i = 0; i < n;) {
        char piece[sizeof s.held + 1024];
        size_t taken = n - i < sizeof piece - s.held_length ? n - i : sizeof piece - s.held_length;
        memcpy(piece, s.held, s.held_length);
        memcpy(piece + s.held_length, text + i, taken);
        i += taken;
        const size_t length = s.held_length + taken;
        char shown[4 * sizeof piece];
        size_t told = 0;
        size_t used = show_text({piece, length}, shown, &told);
        s.held_length = length - told;
        memcpy(s.held, piece + told, s.held_length);
        add_text(s, shown, used);
    }
    // Standard output's lines wait for the console's flush (at a connection's
    // end and before the loop waits), so an answer goes out before its lines
    // are written; a long run of lines, such as a shelf read at -vv, goes out
    // as it gathers, before it can fill the buffer.
    if (&s != &console_out || s.length >= console_gathered_max) push(s);
    return static_cast<ssize_t>(n);  // taken: kept, or dropped and counted
}

// Sets the stream up on descriptor fd and returns a stdio stream writing to
// it, buffered as mode says.
FILE *open_stream(ConsoleStream &s, int fd, int mode) {
    s.fd = fd;
    s.way = Way::plain;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) {
            s.way = Way::socket;
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            // Opened again, the pipe or terminal gets a description of the
            // server's own, whose flags no other process sees.
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (own >= 0) {
                s.fd = own;
                s.way = Way::own;
            } else if (S_ISFIFO(st.st_mode)) {
                s.way = Way::polled;
            }
        }
    }
    cookie_io_functions_t functions{nullptr, stream_write, nullptr, nullptr};
    FILE *f = fopencookie(&s, "w", functions);
    if (f) setvbuf(f, nullptr, mode, BUFSIZ);
    return f;
}

}  // namespace

void console_start() {
    fflush(stdout);
    fflush(stderr);
    // A line at a time, so that a line is kept or dropped whole, and errors
    // as they come.
    if (FILE *out = open_stream(console_out, STDOUT_FILENO, _IOLBF)) stdout = out;
    if (FILE *err = open_stream(console_err, STDERR_FILENO, _IONBF)) stderr = err;
}

bool console_flush() {
    fflush(stdout);
    fflush(stderr);
    bool done = true;
    for (ConsoleStream *s : {&console_out, &console_err}) {
        if (s->fd < 0) continue;
        push(*s);
        add_note(*s);  // said even when nothing is printed after it
        // A note still to say is text still to come; a stream whose write
        // failed is tried again at its next line, not while the loop waits.
        if ((!push(*s) || s->dropped > 0) && !s->failed) done = false;
    }
    return done;
}

void console_drain(int ms) {
    const long long deadline = now_ms() + ms;
    while (!console_flush()) {
        long long left = deadline - now_ms();
        if (left <= 0) return;
        pollfd waiting[2];
        nfds_t count = 0;
        for (ConsoleStream *s : {&console_out, &console_err}) {
            if (s->fd >= 0 && s->length > 0 && !s->failed) waiting[count++] = {s->fd, POLLOUT, 0};
        }
        poll(waiting, count, left < 100 ? static_cast<int>(left) : 100);
    }
}
