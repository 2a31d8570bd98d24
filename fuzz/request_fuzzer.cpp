// Requests: arbitrary bytes arrive on a connection and go through
// serve_alone (reading, target extraction, routing, every handler) in a
// fixture working directory made at start-up. Each input is served twice:
// quietly without a traffic log, then at -vv with one.
//
// Invariants: the response is exactly the 404 response, or a 200 head whose
// Content-Length equals the body that follows, or a download's 200 head
// followed by the 404 response when that book's file cannot be opened; a body
// is a whole fixture file of its kind or a well-formed booklist of
// consecutive entries, and the owner page a whole HTML answer; both runs send
// the same bytes; the log decodes to the bytes received (a prefix of the
// input, as the connection may take) and then exactly the bytes sent; no
// descriptor leaks; nothing is opened for writing or outside the working
// directory. And the response is byte for byte what a model of the loop and
// the handlers, written here on the fixtures' routes, booklists and content
// types, says it must be.
#include "fuzz_support.hpp"
#include "open_guard.hpp"

#include "bookshelf/bookshelf.hpp"
#include "pagora/pagora.hpp"
#include "settings.hpp"
#include "pagora_config.hpp"
#include "output/output.hpp"
#include "server/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

namespace {

std::string root;  // the fixture working directory, a real path
int root_fd = -1;  // for fchdir into it around each request
int home_fd = -1;  // and back, so libFuzzer's relative paths keep working

std::vector<std::string> entry_bodies;  // file bytes of each entry that can be opened
std::vector<bool> entry_readable;
std::set<std::string> static_bodies;  // store page and every file under content/

// Books with header strings up to and past 255 characters, high bytes, a file
// that ends inside its header, twins, names the loader takes or leaves, and
// entries whose files cannot be opened.
void make_fixture() {
    static TempDir fixture_dir;  // removed at exit
    root = fixture_dir.path;
    auto at = [](const std::string &name) { return root + "/" + name; };
    for (const char *dir :
         {"shelf", "shelf/dir.imp", "store", "content", "content/sub", "content/sub/deep", "content/dir.png"}) {
        FUZZ_CHECK(mkdir(at(dir).c_str(), 0755) == 0, std::string("harness: mkdir ") + dir);
    }
    const std::string s255(255, 's'), s300(300, 'o');
    write_file(
        at("shelf/tide-clock.imp"),
        imp_bytes({"ebook:tide-clock", "Fiction", "Sea", "The Tide Clock", "Marsh", "J", "Ada"}, body_bytes(3000, 1)));
    write_file(at("shelf/long-title.imp"), imp_bytes({"ebook:long-title", "Reference", s255, std::string(255, 'T'),
                                                      s255, s255, std::string(255, 'F')},
                                                     body_bytes(100, 2)));
    write_file(at("shelf/all-long.imp"), imp_bytes({std::string(255, 'i'), std::string(255, 'c'), s255,
                                                    std::string(255, 't'), s255, s255, std::string(255, 'f')},
                                                   body_bytes(500, 3)));
    write_file(at("shelf/over-long.imp"),
               imp_bytes({"ebook:over-" + s300, s300, s300, s300, s300, s300, s300}, "body"));
    write_file(at("shelf/high-bytes.imp"),
               imp_bytes({"ebook:caf\xe9-\xff", "Po\xe9sie", "\x80\x81", "Tit\xffre", "", "", "\xc3\xa9"},
                         body_bytes(700, 4)));
    write_file(at("shelf/truncated.imp"), imp_lead() + std::string("ebook:truncated\0Cut\0Subc", 24));
    write_file(at("shelf/short.imp"), body_bytes(40, 5));
    write_file(at("shelf/twin-a.imp"), imp_bytes({"ebook:twin", "c", "s", "Twin A", "l", "m", "f"}, "first loaded"));
    write_file(at("shelf/twin-b.imp"), imp_bytes({"ebook:twin", "c", "s", "Twin B", "l", "m", "f"}, "loaded second"));
    write_file(at("shelf/spaced.imp"),
               imp_bytes({"ebook:with space", "c", "s", "Spaced", "l", "m", "f"}, body_bytes(60, 6)));
    write_file(at("shelf/query.imp"),
               imp_bytes({"ebook:a%20b?x=1&INDEX=0", "c", "s", "Query", "l", "m", "f"}, body_bytes(16000, 7)));
    write_file(at("shelf/empty-body.imp"), imp_bytes({"ebook:empty-body", "c", "s", "Header Only", "l", "m", "f"}, ""));
    write_file(at("shelf/old.imp.bak"), imp_bytes({"ebook:old-bak", "c", "s", "Old", "l", "m", "f"}, "old"));
    write_file(at("shelf/NOTES.IMP"), imp_bytes({"ebook:upper", "c", "s", "Upper", "l", "m", "f"}, "never loaded"));
    write_file(at("shelf/readme.txt"), "not a book");
    FUZZ_CHECK(symlink("nowhere", at("shelf/gone.imp").c_str()) == 0, "harness: symlink");

    write_file(at("store/index.html"), "<html><body>The store</body></html>\n");
    write_file(at("content/a.html"), "<html>a</html>\n");
    write_file(at("content/pic.jpg"), body_bytes(5000, 8));
    write_file(at("content/pic.jpeg"), body_bytes(900, 9));
    write_file(at("content/x.png.gif"), body_bytes(300, 10));
    write_file(at("content/scan.tif"), body_bytes(301, 11));
    write_file(at("content/scan.tiff"), body_bytes(302, 12));
    write_file(at("content/map.bmp"), body_bytes(303, 13));
    write_file(at("content/cover.PNG"), body_bytes(304, 14));
    write_file(at("content/empty.html"), "");
    write_file(at("content/q?x=1.jpg"), body_bytes(305, 15));
    write_file(at("content/a..b.html"), "dots inside\n");
    write_file(at("content/..."), "three dots\n");
    write_file(at("content/sub/page.html"), "<html>sub</html>\n");
    write_file(at("content/sub/deep/note.txt"), "deep note\n");
    write_file(at("content/dir.png/inner.html"), "<html>inner</html>\n");
    FUZZ_CHECK(symlink("../store/index.html", at("content/link.html").c_str()) == 0, "harness: symlink");
    FUZZ_CHECK(mkfifo(at("content/pipe.gif").c_str(), 0644) == 0, "harness: mkfifo");
    // Outside content/ but inside the working directory: never served.
    write_file(at("secret.html"), "never served\n");
}

void load_fixture_shelf() {
    FUZZ_CHECK(fchdir(root_fd) == 0, "harness: fchdir");
    dummy = 1;  // 80 fillers, whose file "unknown" does not exist
    load_directory("shelf");
    for (int i = 0; i < impcount; i++) {
        struct stat st;
        bool readable = imps[i].filename[0] != '\0' && stat(imps[i].filename, &st) == 0 && S_ISREG(st.st_mode);
        entry_readable.push_back(readable);
        entry_bodies.push_back(readable ? read_file(imps[i].filename) : std::string());
    }
    static_bodies.insert(read_file("store/index.html"));
    for (const auto &entry : std::filesystem::recursive_directory_iterator("content")) {
        if (entry.is_regular_file()) static_bodies.insert(read_file(entry.path().string()));
    }
    FUZZ_CHECK(fchdir(home_fd) == 0, "harness: fchdir");
}

void check_booklist(std::string_view page) {
    std::vector<std::string_view> lines = check_booklist_page(page);
    if (lines.empty()) return;
    // The lines are consecutive entries of the table, from some position on,
    // for the host in their download URLs.
    std::string_view url = lines[0];  // the sixth field
    for (int field = 0; field < 5; field++) url.remove_prefix(std::min(url.size(), url.find('\t') + 1));
    url = url.substr(0, url.find('\t'));
    const size_t host_end = url.find("/bookshelf/getbook?");
    FUZZ_CHECK(url.substr(0, 7) == "http://" && host_end != std::string_view::npos,
               "a booklist line without its URL: " + shown(lines[0]));
    const std::string host(url.substr(7, host_end - 7));
    for (size_t first = 0; first < static_cast<size_t>(impcount); first++) {
        if (booklist_line(imps[first], host) != lines[0] || first + lines.size() > static_cast<size_t>(impcount))
            continue;
        bool all = true;
        for (size_t k = 1; k < lines.size() && all; k++) all = booklist_line(imps[first + k], host) == lines[k];
        if (all) return;
    }
    FUZZ_CHECK(false, "booklist lines are not consecutive entries: " + shown(page));
}

void check_response(std::string_view response) {
    constexpr std::string_view not_found_text = expected_404;
    if (response == not_found_text) return;
    Head200 head = parse_head_200(response);
    FUZZ_CHECK(head.ok, "neither the 404 response nor a 200 head: " + shown(response));
    std::string_view body = response.substr(head.size);
    const bool exact = head.length == static_cast<long long>(body.size());

    if (head.type == expected_type_book) {
        for (int i = 0; i < impcount; i++) {
            if (imps[i].size != head.length) continue;
            if (entry_readable[static_cast<size_t>(i)] ? exact && body == entry_bodies[static_cast<size_t>(i)]
                                                       : body == not_found_text) {
                return;
            }
        }
        FUZZ_CHECK(false, "a download that is no book of the shelf, nor the 404 after an unreadable one's head: " +
                              shown(response));
    }
    FUZZ_CHECK(exact, "Content-Length " + std::to_string(head.length) + " before " + std::to_string(body.size()) +
                          " bytes: " + shown(response));
    if (head.type == expected_type_booklist) {
        check_booklist(body);
        return;
    }
    FUZZ_CHECK(is_expected_content_type(head.type), "content type " + head.type);
    FUZZ_CHECK(static_bodies.count(std::string(body)) == 1, "a page that is no fixture file: " + shown(response));
}

// ---------------------------------------------------------------------------
// The response a request must get, worked out from the input and the fixture:
// where the target is, which route takes it, what that handler sends. The
// book table is taken as loaded; the header harness checks the loading.

// A regular file of the working directory, whole, or the 404 response.
std::string static_file(const std::string &path) {
    struct stat st;
    std::string full = root + "/" + path;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(expected_404);
    return expected_head_200(static_cast<long long>(st.st_size), expected_content_type(path)) + read_file(full);
}

// Stands for the owner page, whose bytes depend on what was served before.
const std::string owner_page_marker = "(the owner page)";

// True for a whole 200 answer of type text/html.
bool is_html_page(const std::string &response) { return body_of_200(response, expected_type_html).has_value(); }

std::string expected_response(std::string_view input) {
    // All of the input is there at once: the connection takes up to 8,192 bytes,
    // and the text ends at the first NUL.
    std::string_view text = input.substr(0, static_cast<size_t>(request_max));
    text = text.substr(0, text.find('\0'));
    size_t found = text.find("GET");
    if (found == std::string_view::npos) found = text.find("POST");
    if (found == std::string_view::npos) return std::string(expected_404);
    size_t start = found + 4 < text.size() ? found + 4 : text.size();
    while (start < text.size() && text[start] == ' ') start++;
    size_t end = text.find_first_of(" \t\r\n\v\f", start);
    std::string target(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The owner page tells of the requests before it: only its form is known.
    if (target == "/") return owner_page_marker;

    // A route's path after any host name: no variable is set.
    const RouteTaken taken = expected_route(target);
    if (taken.route == nullptr) return std::string(expected_404);
    const std::string_view remainder = taken.remainder;

    switch (taken.route->handler) {
    case RouteHandler::booklist: {
        const BooklistQuery asked = booklist_query(remainder);
        std::string page = booklist_page(booklist_lines_of_table(taken.host), asked.start, asked.count);
        return expected_response_200(expected_type_booklist, page);
    }
    case RouteHandler::download:
        for (size_t i = 0; i < entry_bodies.size(); i++) {
            if (remainder != imps[i].id) continue;
            std::string head = expected_head_200(imps[i].size, expected_type_book);
            return head + (entry_readable[i] ? entry_bodies[i] : std::string(expected_404));
        }
        return std::string(expected_404);
    case RouteHandler::store:
        return static_file("store/index.html");
    case RouteHandler::content: {
        std::string path = "content/" + std::string(remainder);
        if (path.size() > 255 || has_parent_segment(remainder)) return std::string(expected_404);
        return static_file(path);
    }
    }
    return std::string(expected_404);
}

// The traffic log of one request: the bytes read, then what was sent.
void check_log(std::string_view input, std::string_view log, std::string_view response) {
    std::vector<Dump> dumps = decode_log(log);
    FUZZ_CHECK(!dumps.empty() && dumps[0].dir == 1, "the log does not start with the received dump");
    const std::string &got = dumps[0].bytes;
    FUZZ_CHECK(got.size() <= static_cast<size_t>(request_max) && input.substr(0, got.size()) == got,
               "received dump is not a prefix of the input: " + shown(got));
    // The connection stops early only at the blank line before the first NUL.
    size_t full = input.size() < static_cast<size_t>(request_max) ? input.size() : static_cast<size_t>(request_max);
    FUZZ_CHECK(got.size() == full || std::string_view(got.data(), strnlen(got.data(), got.size())).find("\r\n\r\n") !=
                                         std::string_view::npos,
               "read stopped after " + std::to_string(got.size()) + " of " + std::to_string(input.size()) + " bytes");
    std::string sent;
    for (size_t i = 1; i < dumps.size(); i++) {
        FUZZ_CHECK(dumps[i].dir == 0, "a second received dump");
        sent += dumps[i].bytes;
    }
    FUZZ_CHECK(sent == response, "sent dumps " + shown(sent) + " differ from the response " + shown(response));
}

// What the peer received, and the traffic log when there was one.
struct Served {
    std::string response, log;
};

Served serve_once(std::string_view input, bool logged, bool owner_page) {
    verbose = logged ? 2 : 0;
    std::optional<TrafficLogGuard> traffic;
    if (logged) traffic.emplace();
    int fd_before = lowest_free_fd();
    std::string response = serve_over_socketpair(input, [](int rs) {
        FUZZ_CHECK(fchdir(root_fd) == 0, "harness: fchdir");
        open_guard_begin(root);
        serve_alone(rs);
        flush_output();  // as the loop does before it closes the connection
        open_guard_end();
        FUZZ_CHECK(fchdir(home_fd) == 0, "harness: fchdir");
    });
    // A page is measured and sent from one open: never opened twice, so it
    // cannot vanish between its head and its body.
    const std::vector<std::string> &opened = open_guard_paths();
    for (size_t i = 0; i < opened.size(); i++) {
        for (size_t j = i + 1; j < opened.size(); j++) {
            FUZZ_CHECK(opened[i] != opened[j], "\"" + shown(opened[i]) + "\" was opened twice for one request");
        }
    }
    FUZZ_CHECK(lowest_free_fd() == fd_before, "a descriptor leaked");
    if (owner_page) {
        FUZZ_CHECK(is_html_page(response), "the owner page is no whole HTML answer: " + shown(response));
    } else {
        check_response(response);
    }
    return {response, traffic ? traffic->text() : std::string()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    make_fixture();
    root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(root_fd >= 0 && home_fd >= 0, "harness: cannot open the folders");
    load_fixture_shelf();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input and the response must fit the socket buffers (see exchange).
    if (size > 16384) return 0;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string expected = expected_response(input);
    // The owner page tells of the requests before it: its form is all there
    // is to check.
    const bool owner_page = expected == owner_page_marker;
    const std::string quiet = serve_once(input, false, owner_page).response;
    const Served logged_run = serve_once(input, true, owner_page);
    if (owner_page) return 0;
    const std::string &logged = logged_run.response;
    FUZZ_CHECK(quiet == logged, "the traffic log changed the response: " + shown(quiet) + " / " + shown(logged));
    check_log(input, logged_run.log, logged);
    FUZZ_CHECK(quiet == expected, "the response " + shown(quiet) + " should be " + shown(expected));
    return 0;
}
