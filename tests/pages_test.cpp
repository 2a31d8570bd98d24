// The store page and the files under content/, served in process over socket
// pairs from a temporary working directory.
#include "pages/pages.hpp"

#include "pagora/pagora.hpp"
#include "settings.hpp"
#include "pagora_config.hpp"
#include "output/output.hpp"
#include "server/server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The host macro is a string literal, so the compiler joins the three pieces into one. The length
// of this string also tells content() where the remainder starts.
const std::string content_prefix = "http://" READER_BOOKSHELF_HOST "/content/";
const std::string not_found_response = expected_404;

// What one exchange leaves behind: the bytes the client end received, and the text printed to
// stdout while it ran.
struct Exchange {
    std::string response, console;
};

// Each test runs in a fresh working directory holding content/ and store/.
class PagesTest : public SettingsResetTest {
protected:
    TempDir work;
    // Stays -1 until SetUp has opened the old directory, so TearDown knows whether there is one to
    // go back to.
    int saved_cwd = -1;

    void SetUp() override {
        SettingsResetTest::SetUp();
        // Holding a descriptor instead of a path lets fchdir return to the same directory later.
        // If an assertion below fails, the test body is skipped but TearDown still runs and closes
        // it.
        saved_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(saved_cwd, 0);
        // The pages are found by relative paths such as content/a.gif and store/index.html, so the
        // whole process has to move into the temporary directory.
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        make_dir(work / "content");
        make_dir(work / "store");
    }
    void TearDown() override {
        // The old directory is restored here because work is destroyed only after TearDown, and
        // the process should no longer be inside it by then.
        if (saved_cwd >= 0) {
            EXPECT_EQ(fchdir(saved_cwd), 0);
            close(saved_cwd);
        }
        SettingsResetTest::TearDown();
    }

    // Plays the loop for a content URL with the given remainder.
    Exchange content(const std::string &remainder, int level) {
        // verbose is a global that the served code reads in this same process, so it has to be set
        // before the exchange starts.
        verbose = level;
        std::string target = content_prefix + remainder;
        Exchange e;
        e.console = capture_stdout([&] {
            e.response = serve_over_socketpair("", [&](int s) {
                // The last argument points into target itself, just past the prefix: for the
                // remainder "a.gif" it points at that "a.gif". target is declared outside both
                // lambdas so that the pointer stays valid for the whole call.
                answer(s, handle_content_request, target.c_str(), target.c_str() + content_prefix.size());
            });
        });
        return e;
    }

    // Plays the loop for a whole request, routes included.
    Exchange request(const std::string &text, int level) {
        verbose = level;
        Exchange e;
        // Here the request text goes in through the socket, so reading the request and choosing
        // the route are exercised too, which content() bypasses by naming the handler.
        e.console = capture_stdout([&] { e.response = serve_over_socketpair(text, serve_alone); });
        return e;
    }
};

TEST_F(PagesTest, ContentTypeComesFromTheLastMatchingRowAnywhereInThePath) {
    struct Case {
        const char *name;
        const char *type;
    };
    // The names with two markers pin down part of the row order: .png wins over .gif and .tiff,
    // .gif over .jpg, and .bmp over .jpeg. A name without a marker gets the HTML type.
    const Case cases[] = {
        {"page.html", expected_type_html},
        {"notes.txt", expected_type_html},
        {"photo.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},
        {"scan.bmp", "image/bmp"},
        {"anim.gif", "image/gif"},
        {"cover.png", "image/png"},
        {"scan.tif", "image/tiff"},
        {"scan.tiff", "image/tiff"},
        {"cover.PNG", expected_type_html},  // case-sensitive
        {"photo.JPG", expected_type_html},
        {"photojpg", expected_type_html},  // the dot is part of the marker
        {"a.png.gif", "image/png"},        // row order wins, not order in the name
        {"b.gif.jpg", "image/gif"},
        {"c.png.tiff", "image/tiff"},
        {"d.bmp.jpeg", "image/bmp"},
        {"e.jpgx", "image/jpeg"},  // anywhere, not only at the end
        {"pictures.gif/notes.txt", "image/gif"},
    };
    // The last case writes a file into this folder, so it must exist before the loop. The marker
    // sits in the folder's name, and notes.txt alone would have given the HTML type.
    make_dir(work / "content/pictures.gif");
    for (const Case &c : cases) {
        // Each body names its own file, so a response carrying another case's bytes would not
        // match.
        std::string body = std::string("bytes of ") + c.name + "\r\n";
        write_file(work / (std::string("content/") + c.name), body);
        Exchange e = content(c.name, 0);
        EXPECT_EQ(e.response, expected_response_200(c.type, body)) << "case: " << c.name;
        EXPECT_EQ(e.console, std::string("Content=") + c.type + "\n") << "case: " << c.name;
        // The lookup is also called directly, so a wrong row shows up apart from any fault in
        // serving the file.
        EXPECT_STREQ(content_type_for(c.name), c.type) << "case: " << c.name;
    }
}

TEST_F(PagesTest, ConsoleLinesByVerbosity) {
    write_file(work / "content/a.gif", "GIF89");
    struct Case {
        int level;
        std::string console;
    };
    // Each level keeps the lines of the one below: level 1 adds the Sent line with the body
    // length, 5 for "GIF89", and level 2 puts the remainder in front.
    const Case cases[] = {
        {0, "Content=image/gif\n"},
        {1, "Content=image/gif\n\tSent content/a.gif 5 bytes\n"},
        {2, "content_request:a.gif:\nContent=image/gif\n\tSent content/a.gif 5 bytes\n"},
    };
    for (const Case &c : cases) {
        Exchange e = content("a.gif", c.level);
        EXPECT_EQ(e.response, expected_response_200("image/gif", "GIF89")) << "level " << c.level;
        EXPECT_EQ(e.console, c.console) << "level " << c.level;
    }
}

TEST_F(PagesTest, RemainderIsLookedUpAsItCame) {
    write_file(work / "content/photo.jpg", "a photo");
    write_file(work / "content/my page.html", "spaced");

    // A query string stays part of the name, so the photo is not found.
    Exchange e = content("photo.jpg?size=2", 1);
    EXPECT_EQ(e.response, not_found_response);
    // The type is chosen and printed before the file is looked up, so even a 404 follows a Content
    // line. The .jpg marker is found although the query comes after it.
    EXPECT_EQ(e.console, "Content=image/jpeg\ncontent/photo.jpg?size=2 not found\n\tHTTP/1.1 404 Not Found\n");

    // %-escapes are not decoded.
    e = content("my%20page.html", 1);
    EXPECT_EQ(e.response, not_found_response);
    EXPECT_EQ(e.console, "Content=text/html\ncontent/my%20page.html not found\n\tHTTP/1.1 404 Not Found\n");

    // Files with exactly those names are served.
    write_file(work / "content/photo.jpg?size=2", "named with its query");
    // The two remainders that just failed must now succeed, which shows that the earlier 404s came
    // only from the missing names.
    write_file(work / "content/my%20page.html", "named with its escape");
    EXPECT_EQ(content("photo.jpg?size=2", 0).response, expected_response_200("image/jpeg", "named with its query"));
    EXPECT_EQ(content("my%20page.html", 0).response,
              expected_response_200(expected_type_html, "named with its escape"));
}

TEST_F(PagesTest, ParentDirectorySegmentsAreRefusedWithoutLookingAtAFile) {
    // Every one of these would reach an existing file or folder if followed.
    write_file(work / "secret.txt", "outside content/");
    write_file(work / "content/b.html", "inside");
    make_dir(work / "content/a");
    // The ".." segment appears at the start, in the middle and at the end, alone, after a doubled
    // slash and before a trailing one. "a/../b.html" would stay inside content/ and is refused all
    // the same.
    const char *cases[] = {
        "../secret.txt",      "a/../b.html",       "a/..",         "..",
        "a/../../secret.txt", "../content/b.html", "a//../b.html", "a/../",
    };
    for (const char *remainder : cases) {
        Exchange e = content(remainder, 1);
        EXPECT_EQ(e.response, not_found_response) << "case: " << remainder;
        // Neither a Content line nor a "not found" line is expected: the refusal comes before the
        // type is chosen and before any lookup.
        EXPECT_EQ(e.console, "\tHTTP/1.1 404 Not Found\n") << "case: " << remainder;
    }
}

TEST_F(PagesTest, NamesThatOnlyContainDotsAreServed) {
    make_dir(work / "content/a");
    // Only a segment that is exactly ".." is refused, so dots within a longer segment, or three of
    // them, are ordinary names. The two names under a/ need the folder made above.
    const char *cases[] = {"a..b", "...", "..x", "x..", "a/...", "a/..b", ".hidden"};
    for (const char *name : cases) {
        std::string body = std::string("file ") + name;
        write_file(work / (std::string("content/") + name), body);
        EXPECT_EQ(content(name, 0).response, expected_response_200(expected_type_html, body)) << "case: " << name;
    }
}

TEST_F(PagesTest, OnlyRegularFilesAreServedAndNothingBlocks) {
    // This file serves two cases below: it is the target of link.html, and "b.html/x" uses it as
    // if it were a folder.
    write_file(work / "content/b.html", "regular");
    make_dir(work / "content/folder");
    ASSERT_EQ(mkfifo((work / "content/pipe.gif").c_str(), 0644), 0);
    // Reading /dev/zero never reaches an end, so serving it would go on without limit.
    ASSERT_EQ(symlink("/dev/zero", (work / "content/zero.png").c_str()), 0);
    // A relative link target is resolved from the link's own folder, so this one means
    // content/nowhere.html, which does not exist.
    ASSERT_EQ(symlink("nowhere.html", (work / "content/dangling.html").c_str()), 0);
    ASSERT_EQ(symlink("b.html", (work / "content/link.html").c_str()), 0);

    struct Case {
        const char *remainder;
        const char *type;
    };
    const Case refused[] = {
        {"", expected_type_html},  // the path "content/" itself
        {"folder", expected_type_html},
        {"folder/", expected_type_html},
        {"pipe.gif", "image/gif"},  // a FIFO with no writer: opening must not wait for one
        {"zero.png", "image/png"},  // a device behind a link
        {"dangling.html", expected_type_html},
        {"missing.html", expected_type_html},
        {"b.html/x", expected_type_html},
    };
    alarm(5);  // a blocking open ends the test program instead of hanging it
    for (const Case &c : refused) {
        Exchange e = content(c.remainder, 1);
        EXPECT_EQ(e.response, not_found_response) << "case: " << c.remainder;
        // Unlike the ".." refusals, these get as far as the lookup, so the type and the path are
        // printed before the 404.
        EXPECT_EQ(e.console, std::string("Content=") + c.type + "\ncontent/" + c.remainder +
                                 " not found\n\tHTTP/1.1 404 Not Found\n")
            << "case: " << c.remainder;
    }
    // Cancels the pending alarm, which would otherwise end the process during whatever runs next.
    alarm(0);

    // A link to a regular file is followed.
    EXPECT_EQ(content("link.html", 0).response, expected_response_200(expected_type_html, "regular"));
}

TEST_F(PagesTest, PathsLongerThan255CharactersGetThe404) {
    // "content/" is 8 characters: 247 more make 255, the longest path.
    std::string longest(247, 'n');
    std::string too_long(248, 'n');
    write_file(work / ("content/" + longest), "longest");
    // The file really exists, so the 404 below can come only from the length of the path, 8 + 248
    // = 256, and not from a missing file.
    write_file(work / ("content/" + too_long), "one too long");

    EXPECT_EQ(content(longest, 0).response, expected_response_200(expected_type_html, "longest"));

    Exchange e = content(too_long, 2);
    EXPECT_EQ(e.response, not_found_response);
    // The type line is absent, so the length is checked before a type is chosen.
    EXPECT_EQ(e.console, "content_request:" + too_long + ":\n\tHTTP/1.1 404 Not Found\n");

    std::string huge(7000, 'x');
    EXPECT_EQ(content(huge + ".png", 0).response, not_found_response);
}

TEST_F(PagesTest, FileOf3GiBIsAnnouncedWithItsTrueLength) {
    // This is 3,221,225,472, above the largest signed 32-bit value of 2,147,483,647. The LL suffix
    // makes the shift happen in 64 bits, since 3 << 30 does not fit an int.
    constexpr long long size = 3LL << 30;  // beyond what 32 bits hold, signed or not
    std::string path = work / "content/disc.tif";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The extended range reads as zero bytes, which is what the body is compared with below.
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: no disk space taken
    close(fd);

    const std::string head = expected_head_200("3221225472", "image/tiff");
    constexpr size_t body_wanted = 65536;  // a little of the body, then hang up

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string received;
    // The reader needs its own thread because answer() runs on this one, and the socket buffers
    // cannot hold 3 GiB. Until join() only this thread touches received.
    std::thread peer([&] {
        char chunk[16384];
        // The last read may bring more than was still wanted, so the checks below use "at least"
        // and compare substrings.
        while (received.size() < head.size() + body_wanted) {
            ssize_t got = read(pair[1], chunk, sizeof chunk);
            if (got <= 0) break;
            received.append(chunk, static_cast<size_t>(got));
        }
        close(pair[1]);  // the server's next write fails and it stops sending
    });
    verbose = 1;
    std::string target = content_prefix + "disc.tif";
    std::string console = capture_stdout(
        [&] { answer(pair[0], handle_content_request, target.c_str(), target.c_str() + content_prefix.size()); });
    // Closing this end before the join gives the peer an end of file if it is still waiting for
    // bytes, so a response that is too short fails the test instead of hanging it.
    close(pair[0]);
    peer.join();

    ASSERT_GE(received.size(), head.size() + body_wanted);
    EXPECT_EQ(received.substr(0, head.size()), head);
    EXPECT_EQ(received.substr(head.size(), body_wanted), std::string(body_wanted, '\0'));
    // The expected line gives the full length of the file, although the peer hung up after a small
    // part of it.
    EXPECT_EQ(console, "Content=image/tiff\n\tSent content/disc.tif 3221225472 bytes\n");
}

TEST_F(PagesTest, BothStoreRoutesSendTheStorePageWhateverTheQuery) {
    // The blank line inside the page looks like the end of a head, so a body cut or split there
    // would not match.
    const std::string page = "<HTML><BODY>Store\r\n\r\nwith a blank line</BODY></HTML>\n";
    write_file(work / "store/index.html", page);
    // A route matches on the start of the target. What follows changes neither the file nor the
    // type: the query with "../" is not refused, and the ending .png still yields HTML.
    const std::string targets[] = {
        "http://" READER_DIRECTORY_HOST "/directory/default.asp",
        "http://" READER_DIRECTORY_HOST "/directory/default.asp?",
        "http://" READER_DIRECTORY_HOST "/directory/default.asp?lang=en&page=../../etc/passwd",
        "http://" READER_BOOKSHELF_HOST "/authenticate/default.asp",
        "http://" READER_BOOKSHELF_HOST "/authenticate/default.asp?user=reader&password=secret",
        "http://" READER_BOOKSHELF_HOST "/authenticate/default.asp.png",
    };
    for (const std::string &target : targets) {
        Exchange e = request("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 0);
        EXPECT_EQ(e.response, expected_response_200(expected_type_html, page)) << "target: " << target;
        EXPECT_EQ(e.console, "Content=text/html\n") << "target: " << target;
    }
}

TEST_F(PagesTest, MissingStorePageGivesThe404AfterTheContentLine) {
    struct Case {
        const char *name;
        bool as_folder;
    };
    // The order matters, as both cases share one working directory: the first needs
    // store/index.html to be absent, and the second then puts a folder there.
    const Case cases[] = {{"missing", false}, {"a folder", true}};
    for (const Case &c : cases) {
        if (c.as_folder) make_dir(work / "store/index.html");
        verbose = 1;
        std::string response;
        std::string console = capture_stdout(
            [&] { response = serve_over_socketpair("", [](int s) { answer(s, handle_store_request, "", ""); }); });
        EXPECT_EQ(response, not_found_response) << "case: " << c.name;
        EXPECT_EQ(console, "Content=text/html\nstore/index.html not found\n\tHTTP/1.1 404 Not Found\n")
            << "case: " << c.name;
    }
}

TEST_F(PagesTest, ContentRouteServesBinaryFilesWhole) {
    std::string picture;
    for (int round = 0; round < 300; round++) {
        for (int b = 0; b < 256; b++) picture += static_cast<char>(b);
    }
    picture += "\r\n\r\n";  // 76,804 bytes: more than one chunk, with every byte value
    make_dir(work / "content/pics");
    write_file(work / "content/pics/sample.png", picture);
    Exchange e = request("GET " + content_prefix + "pics/sample.png HTTP/1.1\r\n\r\n", 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binary strings; the size is
    // reported instead.
    EXPECT_TRUE(e.response == expected_response_200("image/png", picture))
        << "received " << e.response.size() << " bytes";
}

// Every change of a page's file is sent from the next request on.
TEST_F(PagesTest, AChangedPageIsSentAsItIsNow) {
    const std::string before(700, 'a'), after(700, 'b');
    struct Case {
        const char *name;
        const char *path;  // the file, and the remainder of its URL under content/ or the store page
        // Receives the full path of the file. The assertions inside these lambdas return only from
        // the lambda, so after a failed change the loop still fetches and compares.
        std::function<void(const std::string &file)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"edited in place, same size", "content/edited.html", [&](const std::string &f) { write_file(f, after); },
         expected_response_200(expected_type_html, after)},
        {"renamed over", "content/renamed.html",
         [&](const std::string &f) {
             // The new content is written beside the page and then takes over its name, so the
             // path leads to a different file, whereas the first case rewrites the same one.
             write_file(f + ".part", after);
             ASSERT_EQ(rename((f + ".part").c_str(), f.c_str()), 0);
         },
         expected_response_200(expected_type_html, after)},
        {"grown", "content/grown.html", [&](const std::string &f) { write_file(f, before + "more"); },
         expected_response_200(expected_type_html, before + "more")},
        {"shrunk", "content/shrunk.html", [&](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 100), 0); },
         expected_response_200(expected_type_html, before.substr(0, 100))},
        {"removed", "content/removed.html", [&](const std::string &f) { ASSERT_EQ(unlink(f.c_str()), 0); },
         not_found_response},
        {"replaced by a folder", "content/folder.html",
         [&](const std::string &f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             make_dir(f);
         },
         not_found_response},
        {"the store page edited", "store/index.html", [&](const std::string &f) { write_file(f, after); },
         expected_response_200(expected_type_html, after)},
    };
    for (const Case &c : cases) {
        const std::string file = work / c.path;
        write_file(file, before);
        // Chooses the handler from the path. For content/ it strips 8 characters, as sizeof counts
        // 9 with the terminating null: "content/grown.html" becomes "grown.html".
        auto fetch = [&] {
            if (std::string_view(c.path).starts_with("store/"))
                return serve_over_socketpair("", [](int s) { answer(s, handle_store_request, "", ""); });
            return content(std::string(c.path).substr(sizeof "content/" - 1), 0).response;
        };
        std::string first;
        capture_stdout([&] { first = fetch(); });
        ASSERT_EQ(first, expected_response_200(expected_type_html, before)) << c.name;
        // The second fetch, with nothing changed, gives the server a chance to answer from
        // anything it kept after the first. The change comes only then, so a stale copy would
        // show.
        std::string again;
        capture_stdout([&] { again = fetch(); });
        ASSERT_EQ(again, first) << c.name;
        c.change(file);
        std::string changed;
        capture_stdout([&] { changed = fetch(); });
        EXPECT_TRUE(changed == c.expected) << c.name << ": received " << changed.size() << " bytes";
    }
}

}  // namespace
