// Host names at run time: the names in READER_BOOKSHELF_HOST and
// READER_DIRECTORY_HOST replace the built-in ones in every route and download
// URL, a value that is no host name stops the start, and a reader that uses
// other names is told on standard error which setting would serve it.
#include "pagora_config.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string &banner = expected_banner;

// These are the names the hint test puts in the environment; its requests use other hosts to draw
// hints, and its expected texts quote these as the ones being served.
const std::string set_bookshelf = "books.home";
const std::string set_directory = "store.home";

// No Host header is sent, so the target alone tells the server which host is meant, and a target
// that starts with a slash names none.
std::string get(int port, const std::string &target) {
    return tcp_exchange(port, "GET " + target + " HTTP/1.1\r\n\r\n");
}

TEST(HostNames, EveryRouteAndDownloadUrlCarriesTheNamesFromTheEnvironment) {
    const std::string books = "books.home.lan";
    const std::string store = "10.0.0.2:8080";
    TempDir work;
    const std::string demo = std::string(PAGORA_SOURCE_DIR) + "/demo";
    ASSERT_EQ(system(("cp -r '" + demo + "/store' '" + demo + "/content' '" + work.path + "'").c_str()), 0);
    // The owner's guide rewrites the example pages' links with this line.
    ASSERT_EQ(system(("cd '" + work.path + "' && sed -i 's/bookshelf\\.example\\.com/" + books +
                      "/g; s/directory\\.example\\.com/" + store + "/g' store/index.html content/*.html")
                         .c_str()),
              0);
    make_dir(work / "shelf");
    const std::string book =
        imp_bytes({"ebook:one", "Fiction", "Sea", "The Tide Clock", "Marsh", "J", "Ada"}, body_bytes(70000));
    write_file(work / "shelf/one.imp", book);

    ServerProcess server(work.path, {}, {"PAGORA_BOOKSHELF_HOST=" + books, "PAGORA_DIRECTORY_HOST=" + store});
    EXPECT_EQ(server.out(), banner + "Bookshelf host     \"" + books + "\"\n" + "Directory host     \"" + store +
                                "\"\n" + "\nListening on INADDR_ANY:" + std::to_string(server.port) +
                                "\nLoaded 1 files in bookshelf\n");

    const std::string download = "http://" + books + "/bookshelf/getbook?ebook:one";
    const std::string line =
        booklist_line_of("ebook:one", "The Tide Clock", "Ada", "Fiction", static_cast<long long>(book.size()), books);
    EXPECT_EQ(get(server.port, "http://" + books + "/bookshelf/default.asp?INDEX=0"), expected_booklist_response(line));
    // The reader downloads from the URL its booklist gave; curl sends it the way a proxy client does.
    if (have_curl()) {
        EXPECT_TRUE(curl_via_proxy(server.port, "'" + download + "'") == book) << "download through curl";
    }
    EXPECT_TRUE(get(server.port, download) == expected_response_200(expected_type_book, book));

    const std::string store_page = read_file(work / "store/index.html");
    EXPECT_EQ(get(server.port, "http://" + store + "/directory/default.asp"),
              expected_response_200(expected_type_html, store_page));
    EXPECT_EQ(get(server.port, "http://" + books + "/authenticate/default.asp"),
              expected_response_200(expected_type_html, store_page));

    // Every link of the rewritten store page, and of the pages it reaches, answers.
    std::vector<std::string> pending = links_of(store_page);
    std::set<std::string> visited;
    const std::string content = "http://" + books + "/content/";
    int served = 0;
    while (!pending.empty() && visited.size() < 50) {
        std::string link = pending.back();
        pending.pop_back();
        if (!visited.insert(link).second || link == "http://" + store + "/directory/default.asp") continue;
        ASSERT_EQ(link.compare(0, content.size(), content), 0) << "a link the rewrite missed: " << link;
        const std::string name = link.substr(content.size());
        const std::string file = read_file(work / ("content/" + name));
        EXPECT_TRUE(get(server.port, link) == expected_response_200(expected_content_type(name), file)) << link;
        if (name.ends_with(".html")) {
            for (const std::string &next : links_of(file)) pending.push_back(next);
        }
        served++;
    }
    EXPECT_GE(served, 3);

    // Once set, other names no longer lead anywhere.
    for (const std::string target : {"http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?INDEX=0",
                                     "http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?ebook:one",
                                     "http://" READER_DIRECTORY_HOST "/directory/default.asp",
                                     "http://" READER_BOOKSHELF_HOST "/authenticate/default.asp",
                                     "http://" READER_BOOKSHELF_HOST "/content/about.html"}) {
        EXPECT_EQ(get(server.port, target), expected_404) << target;
    }
}

TEST(HostNames, UnsetAnyHostIsServedAndABooklistsUrlsCarryItsHost) {
    TempDir work;
    make_dir(work / "shelf");
    const std::string book = imp_bytes({"ebook:one", "Fiction", "Sea", "Tide", "Marsh", "J", "Ada"}, body_bytes(5000));
    write_file(work / "shelf/one.imp", book);
    make_dir(work / "store");
    write_file(work / "store/index.html", "<p>store</p>");
    ServerProcess server(work.path, {});
    for (const std::string host : {"reader.vendor.example", "10.0.0.7:9090", "a"}) {
        const std::string download = "http://" + host + "/bookshelf/getbook?ebook:one";
        const std::string line =
            booklist_line_of("ebook:one", "Tide", "Ada", "Fiction", static_cast<long long>(book.size()), host);
        EXPECT_EQ(get(server.port, "http://" + host + "/bookshelf/default.asp?INDEX=0"),
                  expected_booklist_response(line))
            << host;
        EXPECT_TRUE(get(server.port, download) == expected_response_200(expected_type_book, book)) << host;
        EXPECT_EQ(get(server.port, "http://" + host + "/directory/default.asp"),
                  expected_response_200(expected_type_html, "<p>store</p>"))
            << host;
    }
    if (have_curl()) {
        EXPECT_TRUE(curl_via_proxy(server.port, "'http://any.example/bookshelf/getbook?ebook:one'") == book);
    }
    EXPECT_EQ(server.err_past_addresses(), "") << "no hint while no name is set";
}

TEST(HostNames, AValueThatIsNoHostNameStopsTheStartWithOneLine) {
    struct Case {
        const char *variable;
        std::string value;
    };
    // Each value breaks one rule: a colon with no digits after it, a blank, a slash, 254
    // characters where 253 is the most, a port of six digits, a port with no name, an underscore,
    // and a letter in the port.
    const Case cases[] = {
        {"PAGORA_BOOKSHELF_HOST", "host:"},       {"PAGORA_BOOKSHELF_HOST", "books host"},
        {"PAGORA_BOOKSHELF_HOST", "books/host"},  {"PAGORA_BOOKSHELF_HOST", std::string(254, 'a')},
        {"PAGORA_BOOKSHELF_HOST", "host:123456"}, {"PAGORA_BOOKSHELF_HOST", ":80"},
        {"PAGORA_DIRECTORY_HOST", "store_host"},  {"PAGORA_DIRECTORY_HOST", "store.lan:8a"},
    };
    TempDir work;
    for (const Case &c : cases) {
        RunResult run = run_binary(work.path, {"-h"}, {std::string(c.variable) + "=" + c.value});
        EXPECT_EQ(run.status, 1) << c.value;
        EXPECT_EQ(run.err, std::string(c.variable) + "=\"" + c.value + "\" is not a host name\n");
        // The empty output shows that the names are checked before the banner is printed, and the
        // single line on standard error that -h is not acted on.
        EXPECT_EQ(run.out, "") << c.value;
    }
}

TEST(HostNames, AcceptedNamesAreShownRightAfterTheBanner) {
    struct Case {
        std::vector<std::string> env;
        std::string lines;  // after the banner
    };
    const std::string longest(253, 'n');
    // The limit of 253 characters applies to the name without its port, so the longest name passes
    // with :65535 added. The order of the lines is fixed: the bookshelf comes first even where the
    // directory variable is given first.
    const Case cases[] = {
        {{"PAGORA_BOOKSHELF_HOST=a"}, "Bookshelf host     \"a\"\n"},
        {{"PAGORA_BOOKSHELF_HOST=books.host.name"}, "Bookshelf host     \"books.host.name\"\n"},
        {{"PAGORA_BOOKSHELF_HOST=10.0.0.2:8080"}, "Bookshelf host     \"10.0.0.2:8080\"\n"},
        {{"PAGORA_BOOKSHELF_HOST=" + longest + ":65535"}, "Bookshelf host     \"" + longest + ":65535\"\n"},
        {{"PAGORA_DIRECTORY_HOST=store-1.lan"}, "Directory host     \"store-1.lan\"\n"},
        {{"PAGORA_DIRECTORY_HOST=s", "PAGORA_BOOKSHELF_HOST=b"},
         "Bookshelf host     \"b\"\nDirectory host     \"s\"\n"},
        {{"PAGORA_BOOKSHELF_HOST=", "PAGORA_DIRECTORY_HOST="}, ""},  // empty: any host, unannounced
    };
    TempDir work;
    for (const Case &c : cases) {
        // With -h the run ends by itself after the host lines, so no server has to be started and
        // stopped for each case.
        RunResult run = run_binary(work.path, {"-h"}, c.env);
        EXPECT_EQ(run.status, 1) << c.env[0];
        EXPECT_EQ(run.out, banner + c.lines) << c.env[0];
        EXPECT_EQ(run.err.substr(0, 9), "\n  Usage\n") << c.env[0];
    }
}

TEST(HostNames, AReaderUsingOtherNamesThanThoseSetGetsOneHintPerHost) {
    TempDir work;
    ServerProcess server(work.path, {},
                         {"PAGORA_BOOKSHELF_HOST=" + set_bookshelf, "PAGORA_DIRECTORY_HOST=" + set_directory});
    auto hint = [](const std::string &host, bool directory) {
        const std::string kind = directory ? "directory" : "bookshelf";
        const std::string in_use = directory ? set_directory : set_bookshelf;
        const std::string variable = directory ? "PAGORA_DIRECTORY_HOST" : "PAGORA_BOOKSHELF_HOST";
        return "Request for host \"" + host + "\" on a " + kind + " path; serving \"" + in_use + "\" (set " + variable +
               "=" + host + ")\n";
    };
    std::string expected;
    const std::vector<std::string> silent = {
        "http://" + set_bookshelf + "/content/missing.html",  // routed: the content handler's 404
        "/bookshelf/getbook?ebook:one",                       // origin form: no host at all
        "http://books_lan/bookshelf/getbook?ebook:one",       // no host name
        "http://books.lan/library/",                          // no route's path
        "http://books.lan",                                   // no path
    };
    for (const std::string &target : silent) EXPECT_EQ(get(server.port, target), expected_404) << target;
    // These requests must also leave no trace: books.lan has been used twice by now, and it still
    // has to get its hint when it first asks for a bookshelf path below.
    EXPECT_EQ(server.err_past_addresses(), "");

    for (int twice = 0; twice < 2; twice++) {
        EXPECT_EQ(get(server.port, "http://books.lan/bookshelf/default.asp?INDEX=0"), expected_404);
    }
    expected += hint("books.lan", false);
    EXPECT_EQ(get(server.port, "http://store.lan:80/directory/default.asp"), expected_404);
    // The port is part of the host as remembered and as suggested, so the hint names a value that
    // can be set unchanged.
    expected += hint("store.lan:80", true);
    EXPECT_EQ(server.err_past_addresses(), expected) << "once for a host seen twice, once each for two hosts";

    // Sixteen hosts are remembered; after that nothing more is said.
    for (int i = 3; i <= 20; i++) {
        // Two hosts were remembered above, so counting starts at 3: host3 to host16 fill the
        // remaining 14 places and get hints, while host17 to host20 get only the 404.
        const std::string host = "host" + std::to_string(i) + ".lan";
        EXPECT_EQ(get(server.port, "http://" + host + "/content/a.html"), expected_404);
        if (i <= 16) expected += hint(host, false);
    }
    EXPECT_EQ(server.err_past_addresses(), expected);
    EXPECT_EQ(server.out(), banner + "Bookshelf host     \"" + set_bookshelf + "\"\nDirectory host     \"" +
                                set_directory + "\"\n\nListening on INADDR_ANY:" + std::to_string(server.port) +
                                "\nLoaded 0 files in bookshelf\nContent=text/html\n")
        << "only the routed content request prints, at verbosity 0";
}

}  // namespace
