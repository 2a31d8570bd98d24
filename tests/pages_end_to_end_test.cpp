// The store page and content files through the built binary on loopback, and
// the demo working directory that `make run` serves.
#include "pagora_config.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// The host comes from the build's configuration, so these tests ask for whatever names the binary
// was built with.
const std::string store_url = "http://" READER_DIRECTORY_HOST "/directory/default.asp";
const std::string content_url = "http://" READER_BOOKSHELF_HOST "/content/";

// The request line carries the whole URL, as a client sends it to a proxy. The result is the raw
// response, head included, which is why callers compare it with a full expected response.
std::string get(int port, const std::string &url) {
    return tcp_exchange(port, "GET " + url + " HTTP/1.1\r\nHost: reader\r\n\r\n");
}

std::string curl(int port, const std::string &arguments) { return curl_via_proxy(port, arguments); }

TEST(PagesEndToEnd, CurlGetsTheStorePageAndAPictureByteForByte) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    TempDir work;
    make_dir(work / "store");
    make_dir(work / "content/pics");
    const std::string page = "<HTML><BODY><A HREF=\"" + content_url + "pics/sample.png\">a picture</A></BODY></HTML>\n";
    write_file(work / "store/index.html", page);
    // 8 signature bytes and 40 rounds of all 256 byte values make 10248 bytes. Zero bytes and line
    // ends are among them, so a body treated as text or as a C string would not compare equal.
    std::string picture = "\x89PNG\r\n\x1a\n";
    for (int round = 0; round < 40; round++) {
        for (int b = 0; b < 256; b++) picture += static_cast<char>(b);
    }
    write_file(work / "content/pics/sample.png", picture);

    ServerProcess server(work.path, {"-v"});
    // With -i curl prints the head before the body, so one comparison covers both.
    EXPECT_EQ(curl(server.port, "-i " + store_url), expected_response_200(expected_type_html, page));

    std::string saved = work / "saved.png";
    // -D - prints the head while -o puts the body in a file, so the two can be checked apart.
    std::string head = curl(server.port, "-D - -o " + saved + " " + content_url + "pics/sample.png");
    EXPECT_EQ(head, expected_head_200(static_cast<long long>(picture.size()), "image/png"));
    EXPECT_TRUE(read_file(saved) == picture) << "saved " << read_file(saved).size() << " bytes";

    std::string console = server.out();
    // The lines are matched as one string, so they must follow each other directly with nothing
    // logged between them.
    EXPECT_NE(console.find("\nCONTENT:\nContent=image/png\n\tSent content/pics/sample.png " +
                           std::to_string(picture.size()) + " bytes\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\nSTORE:\nContent=text/html\n\tSent store/index.html " + std::to_string(page.size()) +
                           " bytes\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(server.err_past_addresses(), "");
}

TEST(PagesEndToEnd, FilesAreReadAtRequestTime) {
    TempDir work;
    make_dir(work / "content");
    ServerProcess server(work.path, {});

    // The server is already running and the store directory does not exist yet; it must be found
    // once it appears, without a restart.
    EXPECT_EQ(get(server.port, store_url), expected_404);
    make_dir(work / "store");
    write_file(work / "store/index.html", "store, first");
    EXPECT_EQ(get(server.port, store_url), expected_response_200(expected_type_html, "store, first"));

    const std::string url = content_url + "news.html";
    EXPECT_EQ(get(server.port, url), expected_404);
    write_file(work / "content/news.html", "first");
    EXPECT_EQ(get(server.port, url), expected_response_200(expected_type_html, "first"));
    // The new text has 18 bytes where the old had 5, so a remembered length would show as well as
    // remembered bytes.
    write_file(work / "content/news.html", "second, and longer");
    EXPECT_EQ(get(server.port, url), expected_response_200(expected_type_html, "second, and longer"));
    write_file(work / "store/index.html", "store, second");
    EXPECT_EQ(get(server.port, store_url), expected_response_200(expected_type_html, "store, second"));
    std::remove((work / "content/news.html").c_str());
    EXPECT_EQ(get(server.port, url), expected_404);
}

// The demo is written for the default host names; a build for other names
// is checked against the same files under its own names.
TEST(PagesEndToEnd, DemoStorePageAndEverythingItLinksToAreServed) {
    const std::string demo = std::string(PAGORA_SOURCE_DIR) + "/demo";
    const std::string demo_store = "http://directory.example.com/directory/default.asp";
    const std::string demo_content = "http://bookshelf.example.com/content/";
    ServerProcess server(demo, {"-v"});

    const std::string store_page = read_file(demo + "/store/index.html");
    ASSERT_FALSE(store_page.empty());
    EXPECT_EQ(get(server.port, store_url), expected_response_200(expected_type_html, store_page));

    // Follow every link from the store page through the pages it reaches.
    std::vector<std::string> pending = links_of(store_page);
    // Pages may link to each other; a link is followed only the first time it is inserted here, so
    // cycles end.
    std::set<std::string> visited;
    int pages = 0, pictures = 0;
    while (!pending.empty() && visited.size() < 50) {
        std::string link = pending.back();
        pending.pop_back();
        if (!visited.insert(link).second) continue;
        if (link == demo_store) continue;
        // The substr below relies on this prefix, and a failed assertion leaves the test before
        // reaching it.
        ASSERT_EQ(link.compare(0, demo_content.size(), demo_content), 0) << "link off the content path: " << link;
        std::string name = link.substr(demo_content.size());
        std::string file = read_file(demo + "/content/" + name);
        ASSERT_FALSE(file.empty()) << "no file for " << link;

        if (name.ends_with(".html")) {
            pages++;
            for (const std::string &next : links_of(file)) pending.push_back(next);
        } else if (name.ends_with(".png")) {
            pictures++;
        } else {
            // This failure does not end the test, so the remaining links are still checked.
            ADD_FAILURE() << "unexpected kind of link: " << link;
            continue;
        }
        // The link was written with the demo's host, but the request uses the build's host with
        // the same file name.
        EXPECT_TRUE(get(server.port, content_url + name) == expected_response_200(expected_content_type(name), file))
            << "link: " << link;
    }
    // Without these minimums a store page with no links would pass with nothing checked.
    EXPECT_GE(pages, 2);
    EXPECT_GE(pictures, 1);
    EXPECT_EQ(server.err_past_addresses(), "");
}

}  // namespace
