// The owner page a browser gets for http://machine:port/: where to point the
// reader, the shelf with why a book cannot be downloaded, the files left out,
// the hosts and the last requests, all of it escaped for HTML.
#include "fixtures.hpp"
#include "owner/owner.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

// The target goes into the request line exactly as given, so one helper sends both a browser's "/"
// and the full URL a reader sends to its proxy. Host stays x, and the hosts table checked below
// counts the names in the URLs instead.
std::string get(int port, const std::string &target) {
    return tcp_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// The body of a 200 answer of type text/html; empty for anything else.
std::string html_body(const std::string &response) { return body_of_200(response, expected_type_html).value_or(""); }

// The shelf gets one file for each outcome the page must explain, then three requests fill the
// tables of hosts and last requests before the page is fetched.
TEST(OwnerPage, ShowsWhereToPointTheReaderTheShelfAndWhatTheReaderAsked) {
    TempDir work;
    make_dir(work / "shelf");
    // The expected row shows the order of these fields: the second is the category, the fourth the
    // title, and the last three are joined in reverse as "Ada J. Marsh". The bytes ff and fe are
    // not valid UTF-8, so each must come out as one replacement character.
    write_imp(work / "shelf/a.imp", {"ebook:a", "Sea <&>", "s", "Tide \"Clock\" \xff\xfe", "Marsh", "J.", "Ada"},
              "body");
    write_imp(work / "shelf/b.imp", {"ebook:a", "c", "s", "Twin", "l", "", "f"});
    write_imp(work / "shelf/c.imp", {"ebook:has blank", "c", "s", "Spaced", "", "", "f"});
    write_imp(work / "shelf/d.imp", {"", "c", "s", "Nameless", "", "", ""});
    // The link leads nowhere, so the file is listed but cannot be opened. Its row has empty texts,
    // a size of 0 and the reason.
    ASSERT_EQ(symlink("nowhere", (work / "shelf/e.imp").c_str()), 0);
    write_file(work / "shelf/f.imp.part", "half");
    write_file(work / "shelf/G.IMP", "shouting");
    ServerProcess server(work.path, {"-v"});

    EXPECT_EQ(get(server.port, "http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?ebook:nope"), expected_404);
    EXPECT_EQ(get(server.port, "http://" READER_BOOKSHELF_HOST "/content/<script>"), expected_404);
    get(server.port, "http://reader.lan:80/bookshelf/default.asp?INDEX=0");
    // Two fetches in a row let the size check below show that asking for the owner page does not
    // itself add to the page.
    const std::string first = html_body(get(server.port, "/"));
    const std::string page = html_body(get(server.port, "/"));
    ASSERT_FALSE(page.empty());
    // A request for /content/<script> was made above and is listed, so its target would show up
    // here if it were copied unescaped.
    EXPECT_EQ(page.find("<script"), std::string::npos) << "no script, and every text escaped";
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);

    // Asked on the loopback address: the machine's other addresses first,
    // the loopback one last, marked.
    std::string proxy;
    for (const std::string &a : ipv4_addresses_but_loopback())
        proxy += "<li>Set the reader's HTTP proxy to " + a + ", port " + std::to_string(server.port) + "</li>\n";
    proxy += "<li>Set the reader's HTTP proxy to 127.0.0.1, port " + std::to_string(server.port) +
             " (this machine only)</li>\n";
    // Matching from the opening to the closing list tag also pins the order and rules out extra
    // entries, which looking for single items would not.
    EXPECT_NE(page.find("<ul>\n" + proxy + "</ul>"), std::string::npos) << page;

    struct Row {
        std::string shows;
    };
    // Each text is looked for separately, so the order of the books is left open. The reason for
    // the duplicate stops at "shelf/" because either a.imp or b.imp may be listed first.
    const Row rows[] = {
        {"<td>Tide &quot;Clock&quot; \xef\xbf\xbd\xef\xbf\xbd</td><td>Ada J. Marsh</td><td>Sea &lt;&amp;&gt;</td>"},
        {"<td>Twin</td><td>f l</td><td>c</td><td>"},
        {"<td>ebook:a</td><td>its identifier is already used by shelf/"},  // the first listed of a.imp and b.imp
        {"<td>ebook:has blank</td><td>its identifier holds a blank or control character</td>"},
        {"<td>Nameless</td><td></td><td>c</td><td>"},
        {"its identifier is empty</td>"},
        {"<td></td><td></td><td></td><td>0</td><td></td><td>could not be read</td>"},
        {"<li>shelf/f.imp.part: a partial copy</li>"},
        {"<li>shelf/G.IMP: only names containing &quot;.imp&quot; in lower case are books</li>"},
        {"<tr><td>" READER_BOOKSHELF_HOST "</td><td>2</td></tr>\n<tr><td>reader.lan:80</td><td>1</td></tr>"},
        {"<td>http://" READER_BOOKSHELF_HOST "/content/&lt;script&gt;</td><td>404</td><td>26</td></tr>"},
        {"<td>http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?ebook:nope</td><td>404</td><td>26</td></tr>"},
        {"Pagora " + std::string(expected_wire_version) + ".</p>"},
    };
    for (const Row &row : rows) EXPECT_NE(page.find(row.shows), std::string::npos) << row.shows << "\n" << page;
    EXPECT_EQ(page.find("<td>/</td>"), std::string::npos) << "the owner page's own requests are not listed";
    EXPECT_EQ(page.size(), first.size()) << "the page changed without a request between";

    EXPECT_EQ(get(server.port, "/index.html"), expected_404) << "only / is the owner page";
    server.stop();
    EXPECT_NE(server.out().find("GET /\nOWNER:\n"), std::string::npos) << server.out();
}

// In the first case the titles take 60 * 4016 = 240,960 bytes and fit. In the second each
// ampersand becomes the five bytes of &amp;, so the titles alone would need 255 * 5 * 4016 =
// 5,120,400 bytes, and some books must be left out.
TEST(OwnerPage, AFullShelfStaysUnderTwoMebibytes) {
    struct Case {
        const char *name;
        std::string title;
        bool all_shown;
    };
    const Case cases[] = {
        {"titles of 60 characters", std::string(60, 't'), true},
        {"every title 255 ampersands", std::string(255, '&'), false},
    };
    for (const Case &c : cases) {
        TempDir work;
        make_dir(work / "shelf");
        for (int i = 0; i < 4016; i++) {
            // Identifiers differ from book to book, so no row is taken up by the reason for a
            // duplicate.
            write_imp(work / ("shelf/" + std::to_string(i) + ".imp"),
                      {"ebook:" + std::to_string(i), "Category", "s", c.title, "Last", "M", "First"});
        }
        ServerProcess server(work.path, {});
        const std::string page = html_body(get(server.port, "/"));
        ASSERT_FALSE(page.empty()) << c.name;
        EXPECT_LT(page.size(), 2u << 20) << c.name;
        // The note about books not shown must appear exactly when some are left out, so its
        // absence is compared with all_shown.
        EXPECT_EQ(page.find("more, not shown") == std::string::npos, c.all_shown) << c.name;
        // Leaving out books must still end in a complete document, not one that stops at the
        // limit.
        EXPECT_NE(page.find("</html>\n"), std::string::npos) << c.name << ": the page was cut";
    }
}

using OwnerPageTable = SettingsResetTest;

// The bytes a decided reply holds, before any of it is sent.
std::string reply_bytes(const Reply &reply) {
    std::string bytes;
    for (int i = 0; i < reply.part_count; i++)
        bytes.append(static_cast<const char *>(reply.parts[i].iov_base), reply.parts[i].iov_len);
    return bytes;
}

// The shelf's part of the page is sent from one table: asked for while that
// table is being sent and the shelf has been read since, the page says to
// load it again, and the page being sent keeps its bytes; once that page is
// done, the next one shows the shelf as it is.
TEST_F(OwnerPageTable, APageAskedForWhileAnEarlierShelfIsSentSaysToLoadItAgain) {
    TempDir work;
    const std::string shelf = work / "shelf";
    make_dir(shelf);
    write_imp(shelf + "/a.imp", {"ebook:first", "c", "s", "First Title", "l", "m", "f"});
    static Reply sending, asked_meanwhile, asked_after;  // too large for the stack
    for (Reply *r : {&sending, &asked_meanwhile, &asked_after}) reply_reset(*r);
    const Request request{"/", "", {}, {}, 0};
    const std::string busy = "load this page again in a moment";
    capture_stdout([&] {
        load_directory(shelf.c_str());
        handle_owner_request(sending, request);
        const std::string before = reply_bytes(sending);
        ASSERT_NE(before.find("First Title"), std::string::npos);

        write_imp(shelf + "/b.imp", {"ebook:second", "c", "s", "Second Title", "l", "m", "f"});
        load_directory(shelf.c_str());
        handle_owner_request(asked_meanwhile, request);
        EXPECT_NE(reply_bytes(asked_meanwhile).find(busy), std::string::npos);
        EXPECT_EQ(reply_bytes(sending), before) << "the table changed under the page being sent";

        Exchange owner_page;
        owner_page.owner_page = true;
        note_exchange(owner_page, sending);
        note_exchange(owner_page, asked_meanwhile);
        handle_owner_request(asked_after, request);
        const std::string after = reply_bytes(asked_after);
        EXPECT_EQ(after.find(busy), std::string::npos);
        EXPECT_NE(after.find("Second Title"), std::string::npos);
        note_exchange(owner_page, asked_after);
    });
}

}  // namespace
