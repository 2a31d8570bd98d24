// The bookshelf table, booklist pages and downloads, in process: fixtures
// written into temporary folders, responses read over socket pairs.
#include "bookshelf/bookshelf.hpp"

#include "fixtures.hpp"
#include "pagora/pagora.hpp"
#include "settings.hpp"
#include "pagora_config.hpp"
#include "output/output.hpp"
#include "server/server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <random>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using BookshelfTest = SettingsResetTest;

// Splits the text at its newlines and sorts the lines, so that output which follows the system's
// directory order can be compared with a fixed list. Repeated lines are kept, so a message printed
// twice still fails a comparison.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The seven header strings, the path and the size, for whole-entry comparisons.
std::vector<std::string> entry_of(const Imp &imp) {
    // The order here is the one each test follows when it builds its expected vector: seven
    // strings, then the path, then the size. The size goes in as text so that one comparison
    // covers the whole entry.
    return {imp.id,    imp.category, imp.subcategory,         imp.title, imp.last, imp.middle,
            imp.first, imp.filename, std::to_string(imp.size)};
}

// Compares the raw bytes rather than the strings, so bytes left over behind a terminating NUL
// count as well. A test that fills the entry with 'x' beforehand relies on this to see that all of
// it was cleared.
bool entry_is_empty(const Imp &imp) {
    Imp empty{};
    return memcmp(&imp, &empty, sizeof imp) == 0;
}

// The length is passed apart from the body because the two may differ: the download of an entry
// with an empty identifier announces 0 bytes and still has a body after the head.
std::string response_200(const std::string &type, long long length, const std::string &body) {
    return expected_head_200(length, type) + body;
}

// A request as the reader sends it, handled by the loop's routing.
std::string exchange(const std::string &target) {
    // The target goes into the request line as it is, with no escaping, so a test decides on each
    // byte of the query. The request has no body and ends at the blank line.
    return serve_over_socketpair("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", serve_alone);
}
// Both addresses end in the question mark, so a test only appends the query. The host is joined in
// as a neighbouring literal, which works only while the macro expands to a string literal.
const std::string booklist_url = "http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?";
const std::string getbook_url = "http://" READER_BOOKSHELF_HOST "/bookshelf/getbook?";

// Puts an entry straight into the table at the next position.
void add_entry(const std::string &id, const std::string &title, const std::string &first, const std::string &category,
               long long size) {
    // Needs impcount below imp_capacity. It leaves the identifier index alone, so a test that goes
    // on to look up identifiers has to call index_identifiers after its last entry.
    imps[impcount++] = table_entry(id, title, first, category, size);
}

// The booklist answer for the whole table, asked for on host.
std::string booklist_of_table(const std::string &host = READER_BOOKSHELF_HOST) {
    // REQUEST=99 covers the whole table only while it holds at most 99 entries and their lines fit
    // on one page. The target is kept in a local string because the handler receives a bare
    // pointer into it.
    const std::string target = "http://" + host + "/bookshelf/default.asp?";
    return serve_over_socketpair(
        "", [&](int s) { answer(s, handle_booklist_request, target.c_str(), "INDEX=0&REQUEST=99"); });
}

// ---------------------------------------------------------------------------
// Reading the header

TEST_F(BookshelfTest, HeaderStringsAreReadFromByte48) {
    const std::string lead = imp_lead();
    const std::string s255(255, 'T'), s256(256, 'U'), s300(300, 'V');
    // With a pattern that changes from byte to byte, a piece lost, doubled or shifted where two
    // blocks meet shows up. A run of one repeated letter would hide it.
    std::string letters;  // 255 bytes, each told from its neighbours
    for (int i = 0; i < 255; i++) letters += static_cast<char>('a' + i % 26);
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> fields;  // the seven header strings
    };
    // The explicit lengths carry the NUL bytes inside the literals, which would otherwise end the
    // string early: 2+1+3+1+3 is 10 for the third-string case, 7 for the second-NUL case and 16
    // for the last one. In the block case "sub-edge" starts at 48+3+4,090 = 4,141 and the fifth
    // string at 8,100, so 140 of its 255 kept bytes lie before 8,240 and 115 after it.
    const Case cases[] = {
        {"normal file",
         imp_bytes({"ebook:one", "Fiction", "Sea", "The Tide Clock", "Marsh", "Q.", "Ada"}, "body\0text"),
         {"ebook:one", "Fiction", "Sea", "The Tide Clock", "Marsh", "Q.", "Ada"}},
        {"empty file", "", {"", "", "", "", "", "", ""}},
        {"20 bytes", lead.substr(0, 20), {"", "", "", "", "", "", ""}},
        {"exactly 48 bytes", lead, {"", "", "", "", "", "", ""}},
        {"ends inside the third string", lead + std::string("id\0cat\0sub", 10), {"id", "cat", "sub", "", "", "", ""}},
        {"ends right after the second NUL", lead + std::string("id\0cat\0", 7), {"id", "cat", "", "", "", "", ""}},
        {"seventh string without its NUL",
         lead + std::string("a\0b\0c\0d\0e\0f\0Gwen", 16),
         {"a", "b", "c", "d", "e", "f", "Gwen"}},
        {"0xFF bytes are kept",
         imp_bytes({"id\xff", "\xff", "c", "\xff\xfe title \xff", "", "", "\xff"}),
         {"id\xff", "\xff", "c", "\xff\xfe title \xff", "", "", "\xff"}},
        {"TAB, CR and LF are kept",
         imp_bytes({"i\td", "c", "s", "T\r\nt", "l", "m", "f\tf"}),
         {"i\td", "c", "s", "T\r\nt", "l", "m", "f\tf"}},
        {"255 bytes are kept whole",
         imp_bytes({"id", "c", "s", s255, "l", "m", "f"}),
         {"id", "c", "s", s255, "l", "m", "f"}},
        {"256 bytes keep 255",
         imp_bytes({"id", "c", "s", s256, "l", "m", "f"}),
         {"id", "c", "s", s256.substr(0, 255), "l", "m", "f"}},
        {"300 bytes keep 255 and the next string starts at its NUL",
         imp_bytes({s300, "c", "s", "t", "l", "m", s300}),
         {s300.substr(0, 255), "c", "s", "t", "l", "m", s300.substr(0, 255)}},
        // The file is read in blocks of 4,096 bytes from byte 48: "sub-edge"
        // starts 3 bytes before the first block's end (4,144), and the kept
        // bytes of the fifth string run over the second's (8,240).
        {"strings across the blocks the file is read in",
         imp_bytes({"id", std::string(4089, 'W'), "sub-edge", std::string(3949, 'X'), letters + "more", "m", "f"}),
         {"id", std::string(255, 'W'), "sub-edge", std::string(255, 'X'), letters, "m", "f"}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir / "book.imp";
        write_file(path, c.bytes);
        Imp imp;
        memset(&imp, 'x', sizeof imp);  // whatever was there before is cleared
        std::string err = capture_stderr([&] { load_imp_properties(path.c_str(), &imp); });
        // Path and size are appended in the order entry_of uses. The size is that of the whole
        // file with its first 48 bytes, so the 20-byte file gives "20" although none of its
        // strings could be read.
        std::vector<std::string> expected = c.fields;
        expected.push_back(path);
        expected.push_back(std::to_string(c.bytes.size()));
        EXPECT_EQ(entry_of(imp), expected) << "case: " << c.name;
        // A header that is cut short is no error: the strings found so far are kept, the others
        // stay empty and nothing is printed.
        EXPECT_EQ(err, "") << "case: " << c.name;
    }
}

// The bytes this process has read so far, by read and pread of any file.
long long bytes_read_so_far() {
    // The rchar counter in /proc/self/io belongs to the whole process and only grows, so the tests
    // use the difference of two calls. The number starts 7 characters after the label, and -1
    // stands for a counter that could not be found.
    std::string io = read_file("/proc/self/io");
    size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// A header is looked for within imp_header_max bytes from byte 48: strings
// that end there load as they always have, a string still going at the bound
// ends there with the strings after it, and a large file without a NUL byte is
// read no further than the bound.
TEST_F(BookshelfTest, AHeaderIsReadToItsBoundOnly) {
    const std::string kept(255, 'A');
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> fields;
    };
    // In the second case the long string's own NUL and the six strings of one letter and a NUL
    // take 1 + 6*2 = 13 bytes, so the header is exactly imp_header_max bytes long. In the third
    // the first string alone fills the bound and its NUL lies just behind it, so the six strings
    // after it come out empty.
    const Case cases[] = {
        {"a first string of 60,000 bytes",
         imp_bytes({std::string(60000, 'A'), "c", "s", "t", "l", "m", "f"}),
         {kept, "c", "s", "t", "l", "m", "f"}},
        {"the seventh NUL is the bound's last byte",
         imp_bytes({std::string(imp_header_max - 13, 'A'), "c", "s", "t", "l", "m", "f"}),
         {kept, "c", "s", "t", "l", "m", "f"}},
        {"the first string still going at the bound",
         imp_bytes({std::string(imp_header_max, 'A'), "c", "s", "t", "l", "m", "f"}),
         {kept, "", "", "", "", "", ""}},
        {"64 MiB without a NUL", imp_lead() + std::string(64 << 20, 'A'), {kept, "", "", "", "", "", ""}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir / "book.imp";
        write_file(path, c.bytes);
        Imp imp;
        long long read_before = 0, read_after = 0;
        std::string err = capture_stderr([&] {
            // Both counts are taken inside the capture, right next to the load, so that reading
            // back the captured text afterwards is not charged to it.
            read_before = bytes_read_so_far();
            load_imp_properties(path.c_str(), &imp);
            read_after = bytes_read_so_far();
        });
        std::vector<std::string> expected = c.fields;
        expected.push_back(path);
        expected.push_back(std::to_string(c.bytes.size()));
        // The size is still that of the whole file, 64 MiB and more in the last case, although
        // only the start of it was read. It therefore cannot come from counting the bytes that
        // were read.
        EXPECT_EQ(entry_of(imp), expected) << "case: " << c.name;
        EXPECT_EQ(err, "") << "case: " << c.name;
        // This has to stop the test before the difference is looked at: two failed counts of -1
        // would differ by 0 and pass as a load that read nothing.
        ASSERT_GE(read_before, 0) << "no /proc/self/io";
        // The bound, and the few hundred bytes of /proc/self/io itself.
        EXPECT_LE(read_after - read_before, imp_header_max + 4096) << "case: " << c.name;
    }
}

TEST_F(BookshelfTest, UnreadableFilesGiveAnEmptyEntryAndALine) {
    TempDir dir;
    make_dir(dir / "d.imp");
    ASSERT_EQ(mkfifo((dir / "f.imp").c_str(), 0644), 0);  // opening must not wait for a writer
    // A link whose target does not exist appears in the folder's listing but cannot be opened,
    // unlike missing.imp, which is not there at all.
    ASSERT_EQ(symlink("nowhere.imp", (dir / "gone.imp").c_str()), 0);
    write_imp(dir / "locked.imp", {"id", "c", "s", "t", "l", "m", "f"});
    ASSERT_EQ(chmod((dir / "locked.imp").c_str(), 0), 0);
    std::vector<std::string> names = {"missing.imp", "d.imp", "f.imp", "gone.imp"};
    if (geteuid() != 0) names.push_back("locked.imp");  // root reads it anyway
    for (const std::string &name : names) {
        std::string path = dir / name;
        Imp imp;
        // The filler makes sure the entry is emptied by the call itself. An entry that was merely
        // left alone on failure would still hold 'x' bytes.
        memset(&imp, 'x', sizeof imp);
        std::string err = capture_stderr([&] { load_imp_properties(path.c_str(), &imp); });
        EXPECT_TRUE(entry_is_empty(imp)) << name;
        EXPECT_EQ(err, path + " does not exist\n") << name;
    }
}

// ---------------------------------------------------------------------------
// Loading the directory

TEST_F(BookshelfTest, LoadDirectoryTakesEveryNameContainingDotImp) {
    TempDir dir;
    std::string shelf = dir / "shelf";
    make_dir(shelf);
    // Each file carries its own name as its title, so an entry can be matched with its path
    // whatever order the system lists the folder in.
    for (std::string name :
         {"a.imp", "a.imp.old", "b.import", "notes.imp.txt", "BOOK.IMP", "plain.txt", "imp", "x.IMP", "novel.imp.part",
          ".novel.imp", "novel.imp~", "novel.imp.crdownload", "x.imp.tmp", "MOBY.IMP.part", "plain.part"}) {
        write_imp(shelf + "/" + name, {"id-" + name, "c", "s", name, "l", "m", "f"}, "body");
    }
    make_dir(shelf + "/d.imp");
    ASSERT_EQ(mkfifo((shelf + "/f.imp").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", (shelf + "/gone.imp").c_str()), 0);

    std::string err;
    std::string out = capture_stdout([&] { err = capture_stderr([&] { load_directory(shelf.c_str()); }); });
    // The 7 are the four readable names with a lower-case ".imp" plus the folder, the FIFO and the
    // dangling link. These last three are taken by name before anything is opened, and each keeps
    // a place in the table.
    EXPECT_EQ(out, "Loaded 7 files in bookshelf\n");
    ASSERT_EQ(impcount, 7);
    std::vector<std::string> titles;
    for (int i = 0; i < impcount; i++) {
        // An entry whose file could not be read has no path. It has to be empty in every other
        // field too, and it is skipped here because it has no title to compare.
        if (imps[i].filename[0] == '\0') {
            EXPECT_TRUE(entry_is_empty(imps[i]));
            continue;
        }
        EXPECT_EQ(std::string(imps[i].filename), shelf + "/" + imps[i].title);
        titles.push_back(imps[i].title);
    }
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"a.imp", "a.imp.old", "b.import", "notes.imp.txt"}));
    // A partial copy would be served as the whole book, and a name in other
    // letter cases is no book: both are left out, and the owner told.
    const std::string case_line = ": not loaded: only names containing \".imp\" in lower case are books";
    const std::string partial_line = ": not loaded: a partial copy";
    std::vector<std::string> expected = {shelf + "/d.imp does not exist",
                                         shelf + "/f.imp does not exist",
                                         shelf + "/gone.imp does not exist",
                                         shelf + "/BOOK.IMP" + case_line,
                                         shelf + "/x.IMP" + case_line,
                                         shelf + "/novel.imp.part" + partial_line,
                                         shelf + "/.novel.imp" + partial_line,
                                         shelf + "/novel.imp~" + partial_line,
                                         shelf + "/novel.imp.crdownload" + partial_line,
                                         shelf + "/x.imp.tmp" + partial_line,
                                         shelf + "/MOBY.IMP.part" + partial_line};
    std::sort(expected.begin(), expected.end());
    // The list is complete, so it also shows which names are passed over in silence: "plain.txt",
    // "imp" and "plain.part" have no ".imp" in any letter case. "MOBY.IMP.part" fails on both
    // counts and gets only the partial-copy line.
    EXPECT_EQ(sorted_lines(err), expected);
    // Two names in other letter cases and six partial copies make 8. The three entries that could
    // not be read are in the table and do not count as left out, nor do the names passed over in
    // silence.
    EXPECT_EQ(left_out_count, 8);
}

TEST_F(BookshelfTest, MissingOrEmptyShelfIsAnEmptyTable) {
    TempDir dir;
    make_dir(dir / "empty");
    for (std::string name : {"empty", "missing"}) {
        // With dummy at 0 the table holds real books only. With 1 it is topped up with 80 fillers,
        // even when the folder has no books or does not exist.
        for (int d : {0, 1}) {
            dummy = d;
            impcount = 5;  // a table from before is emptied
            std::string path = dir / name;
            std::string out = capture_stdout([&] { load_directory(path.c_str()); });
            if (d == 0) {
                EXPECT_EQ(out, "Loaded 0 files in bookshelf\n") << name;
                EXPECT_EQ(impcount, 0) << name;
                continue;
            }
            EXPECT_EQ(out, "Loaded 0 files in bookshelf\nExpanded to 80 files in bookshelf\n") << name;
            ASSERT_EQ(impcount, 80) << name;
            // A filler's title carries its position in the table, so on an empty shelf the numbers
            // run from 0 to 79.
            EXPECT_STREQ(imps[0].title, "Random Book 0") << name;
            EXPECT_STREQ(imps[79].title, "Random Book 79") << name;
        }
    }
}

TEST_F(BookshelfTest, FillersFollowTheBooksWithIdentifiersFromRand) {
    TempDir dir;
    for (int i = 0; i < 3; i++)
        write_imp(dir / ("b" + std::to_string(i) + ".imp"), {"id", "c", "s", "t", "l", "m", "f"});
    dummy = 1;
    srand(1);  // the sequence of a generator that was never seeded
    std::string out = capture_stdout([&] { load_directory(dir.path.c_str()); });
    EXPECT_EQ(out, "Loaded 3 files in bookshelf\nExpanded to 83 files in bookshelf\n");
    ASSERT_EQ(impcount, 83);

    // Seeding again with the same value replays the sequence the load has just used. The
    // comparison therefore also fails if loading draws a number for anything but the fillers, or
    // draws them in another order.
    srand(1);
    std::set<std::string> ids;
    for (int k = 3; k < 83; k++) {
        const Imp &imp = imps[k];
        // Each filler uses four numbers in the order drawn, each printed as eight hexadecimal
        // digits. With the 11 characters of "ebook:guid-" that makes 11 + 4*8 = 43.
        unsigned r[4];
        for (unsigned &value : r) value = static_cast<unsigned>(rand());
        char id[64];
        snprintf(id, sizeof id, "ebook:guid-%08x%08x%08x%08x", r[0], r[1], r[2], r[3]);
        EXPECT_STREQ(imp.id, id) << k;
        EXPECT_EQ(strlen(imp.id), 43u) << k;
        ids.insert(imp.id);
        // The identifier has just been checked, so the entry's own value stands in for it here.
        // The fillers' numbers go on after the three books, from "Random Book 3" to "Random Book
        // 82".
        EXPECT_EQ(entry_of(imp),
                  (std::vector<std::string>{imp.id, "Zebra", "Nothing", "Random Book " + std::to_string(k), "", "",
                                            "Anonymous", "unknown", "12345"}))
            << k;
    }
    // Different identifiers matter because a lookup answers with the first match only; a repeated
    // one would hide the later filler.
    EXPECT_EQ(ids.size(), 80u);
}

TEST_F(BookshelfTest, VerbosityTwoDumpsEveryEntryAsItIsLoaded) {
    struct Case {
        const char *name;
        bool readable;
        std::string out;
    };
    // The dump shows four of the seven header strings: subcategory, last and middle are left out.
    // An unreadable file is dumped as well, with empty values, and is counted as loaded.
    const Case cases[] = {
        {"a book", true,
         "Id       : ebook:one\nCategory : Fiction\nTitle    : The Tide Clock\nFirst    : Ada\n"
         "Loaded 1 files in bookshelf\n"},
        {"a dangling link", false, "Id       : \nCategory : \nTitle    : \nFirst    : \nLoaded 1 files in bookshelf\n"},
    };
    for (const Case &c : cases) {
        // A fresh folder for each case keeps the book of the first case from being loaded along
        // with the dangling link of the second.
        TempDir dir;
        std::string path = dir / "one.imp";
        if (c.readable) {
            write_imp(path, {"ebook:one", "Fiction", "Sea", "The Tide Clock", "Marsh", "Q.", "Ada"});
        } else {
            ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
        }
        verbose = 2;
        std::string err;
        std::string out = capture_stdout([&] { err = capture_stderr([&] { load_directory(dir.path.c_str()); }); });
        EXPECT_EQ(out, c.out) << "case: " << c.name;
        EXPECT_EQ(err, c.readable ? "" : path + " does not exist\n") << "case: " << c.name;
    }
}

TEST_F(BookshelfTest, LoadingStopsAtTheTableCapacity) {
    TempDir dir;
    // Each its own identifier: twins would each get a start-up line.
    for (int i = 0; i < imp_capacity + 1; i++) {
        write_file(dir / (std::to_string(i) + ".imp"),
                   imp_bytes({"id" + std::to_string(i), "c", "s", "t", "l", "m", "f"}));
    }
    struct Case {
        int dummy;
        std::string out, err;
    };
    // There are 4,097 files for 4,096 places. Without fillers one file is left out. With them 80
    // places are set aside first, so loading stops at 4,096 - 80 = 4,016 books and 4,097 - 4,016 =
    // 81 files are left out.
    const Case cases[] = {
        {0, "Loaded 4096 files in bookshelf\n", "Bookshelf full at 4096 books: 1 files left out\n"},
        {1, "Loaded 4016 files in bookshelf\nExpanded to 4096 files in bookshelf\n",
         "Bookshelf full at 4016 books: 81 files left out\n"},
    };
    for (const Case &c : cases) {
        dummy = c.dummy;
        std::string err;
        std::string out = capture_stdout([&] { err = capture_stderr([&] { load_directory(dir.path.c_str()); }); });
        EXPECT_EQ(out, c.out) << "dummy " << c.dummy;
        EXPECT_EQ(err, c.err) << "dummy " << c.dummy;
        EXPECT_EQ(impcount, imp_capacity) << "dummy " << c.dummy;
        // Position 4,015 is the last one a book can take when fillers are on, so it holds a book
        // in both cases. The last position of the table, 4,095, holds a book or a filler depending
        // on dummy.
        EXPECT_STREQ(imps[imp_capacity - dummy_books - 1].title, "t") << "dummy " << c.dummy;
        EXPECT_STREQ(imps[imp_capacity - 1].title, c.dummy ? "Random Book 4095" : "t") << "dummy " << c.dummy;
    }
}

TEST_F(BookshelfTest, PathsLongerThan255CharactersAreSkippedWithALine) {
    TempDir dir;
    // "<dir>/<name>" of exactly 255 characters is loaded, one more is not.
    size_t fitting = 255 - dir.path.size() - 1;
    std::string fits = std::string(fitting - 4, 'a') + ".imp";
    std::string too_long = std::string(fitting - 3, 'b') + ".imp";
    write_imp(dir / fits, {"id", "c", "s", "fits", "l", "m", "f"});
    write_imp(dir / too_long, {"id", "c", "s", "too long", "l", "m", "f"});
    std::string err;
    std::string out = capture_stdout([&] { err = capture_stderr([&] { load_directory(dir.path.c_str()); }); });
    EXPECT_EQ(out, "Loaded 1 files in bookshelf\n");
    ASSERT_EQ(impcount, 1);
    EXPECT_STREQ(imps[0].title, "fits");
    // A path of the full 255 characters is stored whole. A shortened one would name a file that
    // does not exist and the book could not be served.
    EXPECT_EQ(strlen(imps[0].filename), 255u);
    EXPECT_EQ(err, dir.path + "/" + too_long + ": path longer than 255 characters, skipped\n");
}

TEST_F(BookshelfTest, StartUpNamesIdentifiersThatCannotBeDownloaded) {
    TempDir work;
    make_dir(work / "shelf");
    struct Book {
        const char *file;
        std::string id;
    };
    // Three books share one identifier, and three have a character that cannot stand in a request:
    // a space, a TAB and the DEL byte 0x7F. The two empty identifiers are equal as well, yet no
    // line is expected for them.
    const Book books[] = {
        {"a.imp", "ebook:twin"},
        {"b.imp", "ebook:twin"},
        {"c.imp", "ebook:has space"},
        {"d.imp", "ebook:tab\there"},
        {"e.imp", "ebook:del\x7f"},
        {"f.imp", "ebook:fine"},
        {"g.imp", ""},
        {"h.imp", ""},
        {"i.imp", "ebook:twin"},
    };
    for (const Book &b : books)
        write_imp(work / ("shelf/" + std::string(b.file)), {b.id, "C", "S", "T", "L", "M", "F"});
    // The shelf is loaded by a relative path, so the paths in the table and in the messages begin
    // with "shelf/". The working folder belongs to the whole process and is changed again before
    // anything else runs.
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    std::string out;
    std::string err = capture_stderr([&] { out = capture_stdout([] { load_directory("shelf"); }); });
    ASSERT_EQ(chdir("/"), 0);
    // The lines are warnings only: all nine books stay in the table, including those that cannot
    // be downloaded.
    ASSERT_EQ(impcount, 9);
    EXPECT_EQ(out, "Loaded 9 files in bookshelf\n");

    // The system lists the files in its own order: the first twin loaded wins.
    std::string first_twin, expected;
    // The expected text is built by walking the loaded table, which gives the lines in the order
    // of the entries. The two kinds of line are therefore mixed as the books happen to lie, not
    // grouped by kind.
    for (int i = 0; i < impcount; i++) {
        std::string id = imps[i].id, file = imps[i].filename;
        if (id == "ebook:twin") {
            if (first_twin.empty()) {
                first_twin = file;
            } else {
                expected += file + ": identifier \"ebook:twin\" is already used by " + first_twin +
                            "; only the first can be downloaded\n";
            }
        }
        if (id == "ebook:has space" || id == "ebook:tab\there" || id == "ebook:del\x7f") {
            expected += file + ": identifier \"" + id +
                        "\" contains a blank or control character; the reader cannot request it\n";
        }
    }
    EXPECT_EQ(err, expected);
}

// The table is filled to the most books a shelf with fillers can hold, without touching the disk.
// The shared identifier sits at positions 1, 4, 7 and so on.
TEST_F(BookshelfTest, AFullShelfOfOneIdentifierNamesTheFirstBookInEveryLine) {
    const int books = imp_capacity - dummy_books;
    for (int i = 0; i < books; i++) {
        // Every third book shares one identifier; the others are all different.
        imps[i] = table_entry(i % 3 == 1 ? "ebook:same" : "ebook:" + std::to_string(i), "T", "F", "C", 1,
                              "shelf/" + std::to_string(i) + ".imp");
    }
    impcount = books;
    // The index is built from the finished table before the check runs, the same order a lookup
    // needs. Entries placed in the table afterwards would not be in it.
    index_identifiers();
    std::string err = capture_stderr([&] { check_identifiers(books); });
    std::string expected;
    // Position 1 is the first holder and gets no line, so the lines start at 4. Each one has to
    // name shelf/1.imp, not the holder just before it.
    for (int i = 4; i < books; i += 3) {
        expected +=
            "shelf/" + std::to_string(i) +
            ".imp: identifier \"ebook:same\" is already used by shelf/1.imp; only the first can be downloaded\n";
    }
    EXPECT_EQ(err, expected);
}

// Where inotify cannot be set up (here: no descriptor for it), the shelf is
// polled and one line on standard error says so and why; each look compares
// the shelf with its last read, and finds a change once, until it is read.
TEST_F(BookshelfTest, AShelfWithoutInotifyIsPolledAndALookFindsAChangeUntilItIsRead) {
    TempDir work;
    const std::string home = std::filesystem::current_path();
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    make_dir("shelf");
    write_imp("shelf/one.imp", {"ebook:one", "c", "s", "One", "l", "m", "f"});
    // The shelf is read once before it is watched, because each later look compares the folder
    // with this read.
    capture_stdout([] { load_directory(shelf_dir); });

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without special rights.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    LiveShelf shelf;
    int fill_error = 0;
    std::string err = capture_stderr([&] {
        std::vector<int> filler;
        // Copies descriptor 0 until the system refuses, which leaves none for inotify. The bound
        // of 64 ends the loop if the limit did not take effect.
        for (int fd; filler.size() < 64 && (fd = dup(0)) >= 0;) filler.push_back(fd);
        // The error number of the refused dup has to be saved at once, since later calls may
        // overwrite it. If the loop ended at its bound instead, this is not EMFILE and the check
        // further down stops the test.
        fill_error = errno;
        watch_shelf(shelf, 1000);
        // The copies are given back while still inside the capture, so that descriptors are free
        // again when it ends and its text is read.
        for (int fd : filler) close(fd);
    });
    // The limit is put back before the first check that can leave the test, so a failure does not
    // pass the low limit on to the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(fill_error, EMFILE) << "descriptors were left";
    EXPECT_EQ(err,
              "shelf: checked for new and changed books every 10 seconds, because inotify cannot be set up (Too many "
              "open files: this process's descriptors or this user's inotify instances are used up, see "
              "fs.inotify.max_user_instances)\n");
    EXPECT_EQ(shelf.watch, -1);
    // Times are in milliseconds. The first look is due ten seconds after the start at 1,000, and
    // the later ones ten seconds after the look before: 11,000, then 21,000, then 31,000.
    EXPECT_EQ(shelf_deadline(shelf), 11000);

    EXPECT_FALSE(shelf_read_due(shelf, 10999)) << "looked too early";
    // A look that finds nothing still moves the deadline on. Without that the shelf would be due
    // all the time.
    EXPECT_FALSE(shelf_read_due(shelf, 11000)) << "an unchanged shelf was found changed";
    EXPECT_EQ(shelf_deadline(shelf), 21000);
    write_imp("shelf/two.imp", {"ebook:two", "c", "s", "Two", "l", "m", "f"});
    EXPECT_FALSE(shelf_read_due(shelf, 20999)) << "looked too early";
    EXPECT_TRUE(shelf_read_due(shelf, 21000)) << "a new book was not found";
    // One millisecond later is long before the next deadline, so this answer comes from the change
    // that was remembered and not from a new look.
    EXPECT_TRUE(shelf_read_due(shelf, 21001)) << "the change was forgotten before the read";
    std::string out = capture_stdout([&] { read_shelf_again(shelf); });
    EXPECT_EQ(out, "Loaded 2 files in bookshelf\n");
    // The deadline still counts from the look at 21,000. Asking again at 21,001 and reading the
    // shelf have not moved it.
    EXPECT_EQ(shelf_deadline(shelf), 31000);
    // The read has made the folder with both books the new state to compare with. If the old one
    // were kept, this look would report the second book again.
    EXPECT_FALSE(shelf_read_due(shelf, 31000)) << "the shelf as read was found changed";
    unwatch_shelf(shelf);
    ASSERT_EQ(chdir(home.c_str()), 0);
}

// ---------------------------------------------------------------------------
// Booklist pages

const std::string line0 = "None:ebook:one\tThe Tide Clock\tAda\tFiction\t1234\thttp://" READER_BOOKSHELF_HOST
                          "/bookshelf/getbook?ebook:one\t1\t17\r\n";
// The title is stored with a TAB between its words and is sent with a space, because a TAB
// separates the fields of a line.
const std::string line1 = "None:ebook:two\tTab Inside\tBo\tPoetry\t0\thttp://" READER_BOOKSHELF_HOST
                          "/bookshelf/getbook?ebook:two\t1\t17\r\n";
// The empty first name leaves two TABs side by side, so the fields behind it keep their places.
// The size, 3 * 2^30, is more than a signed 32-bit number can hold.
const std::string line2 = "None:ebook:big\tLarge Print\t\tAtlas\t3221225472\thttp://" READER_BOOKSHELF_HOST
                          "/bookshelf/getbook?ebook:big\t1\t17\r\n";

// The order matters: the entries take positions 0, 1 and 2 of an empty table and answer to line0,
// line1 and line2.
void add_three_books() {
    add_entry("ebook:one", "The Tide Clock", "Ada", "Fiction", 1234);
    add_entry("ebook:two", "Tab\tInside", "Bo", "Poetry", 0);
    add_entry("ebook:big", "Large Print", "", "Atlas", 3221225472LL);
}

TEST_F(BookshelfTest, BooklistPagesByteForByte) {
    add_three_books();
    struct Case {
        const char *query;
        std::string entries;
    };
    // A negative INDEX starts at the first entry without using up any of REQUEST: -4 with 2 gives
    // entries 0 and 1. Numbers too long for an int act as very large or very small ones and do not
    // wrap. Digits count up to the first other character, so "0x2" is 0 and "1z" is 1.
    const Case cases[] = {
        {"", line1 + line2},  // INDEX 1 and REQUEST 99 by default
        {"INDEX=0&REQUEST=2", line0 + line1},
        {"REQUEST=1&INDEX=0", line0},
        {"INDEX=0&REQUEST=0", ""},
        {"INDEX=0&REQUEST=-1", ""},
        {"INDEX=-4&REQUEST=2", line0 + line1},
        {"INDEX=-99999999999999999999&REQUEST=1", line0},
        {"INDEX=99999999999999999999", ""},
        {"INDEX=2147483647", ""},
        {"INDEX=0&REQUEST=99999999999999999999", line0 + line1 + line2},
        {"INDEX=0&REQUEST=-99999999999999999999", ""},
        {"INDEX=2", line2},
        {"INDEX=3", ""},
        {"INDEX=+2", line2},
        {"INDEX=2&INDEX=0&REQUEST=5&REQUEST=0", line2},  // first occurrences only
        {"INDEX=x&INDEX=0&REQUEST=1", line1},            // no number: the default stays
        {"INDEX=-&REQUEST=+", line1 + line2},
        {"XINDEX=0&MYREQUEST=1", line0},  // found inside longer names
        {"index=0&request=1", line1 + line2},
        {"INDEX=0x2&REQUEST=1z", line0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(exchange(booklist_url + c.query), expected_booklist_response(c.entries)) << "query: " << c.query;
    }
}

TEST_F(BookshelfTest, EmptyShelfGivesTheSevenBytePage) {
    // The seven bytes are the "1\r\n" in front of the lines and the "\r\n\r\n" behind them. Both
    // are sent even when there is nothing to list.
    EXPECT_EQ(exchange(booklist_url + "INDEX=0"), expected_booklist_response(""));
}

TEST_F(BookshelfTest, BooklistConsoleLinesAndDumps) {
    add_three_books();
    const std::string page = booklist_page_of(line0 + line1);
    // The count printed is that of the page alone, without the response head.
    const std::string sent = "\tSent BOOKLIST " + std::to_string(page.size()) + " bytes.\n";
    struct Case {
        int verbose;
        const char *query;
        std::string out;
    };
    // Level 1 prints the line about the bytes sent, and level 2 puts the two request lines in
    // front of it. The start is printed as it was asked for, -4, although the page begins at entry
    // 0, so both queries give the same page.
    const Case cases[] = {
        {0, "INDEX=0&REQUEST=2", ""},
        {1, "INDEX=0&REQUEST=2", sent},
        {2, "INDEX=0&REQUEST=2", "Read from 0,  2 entries\nBooklist_request = INDEX=0&REQUEST=2\n" + sent},
        {2, "INDEX=-4&REQUEST=2", "Read from -4,  2 entries\nBooklist_request = INDEX=-4&REQUEST=2\n" + sent},
    };
    for (const Case &c : cases) {
        verbose = c.verbose;
        TrafficLogGuard traffic;
        std::string received;
        std::string out = capture_stdout([&] {
            received = serve_over_socketpair("", [&](int s) {
                answer(s, handle_booklist_request, "http://" READER_BOOKSHELF_HOST "/bookshelf/default.asp?", c.query);
            });
        });
        EXPECT_EQ(received, expected_response_200(expected_type_booklist, page)) << c.query;
        EXPECT_EQ(out, c.out) << c.query;
        // The head and the page go out as two writes, so two sent dumps.
        std::vector<Dump> dumps = decode_log(traffic.text());
        ASSERT_EQ(dumps.size(), 2u) << c.query;
        EXPECT_EQ(dumps[0].bytes + dumps[1].bytes, received) << c.query;
    }
}

// The booklist line of an entry with empty strings and size 7.
const std::string empty_entry_line = booklist_line_of("", "", "", "", 7);

// An entry whose booklist line is exactly `length` bytes long, with the text
// spread over its five strings (each at most 255 characters).
std::string add_entry_with_line_length(size_t length) {
    // What remains after the fixed text is shared out. The identifier counts twice, since it
    // stands at the start of the line and again in the download address. With 500 bytes to fill it
    // gets 504/5 = 100, which uses 200, the title takes 255, the first name 45 and the category
    // nothing. The length has to be at least that of the empty line.
    size_t rest = length - empty_entry_line.size();
    size_t id = std::min<size_t>(255, (rest + 4) / 5);
    rest -= 2 * id;
    size_t title = std::min<size_t>(255, rest);
    rest -= title;
    size_t first = std::min<size_t>(255, rest);
    rest -= first;
    char number[16];
    // The position at the front of the identifier makes each line different, so a page that
    // swapped or repeated entries of equal length would not match.
    snprintf(number, sizeof number, "%04d-", impcount);
    std::string id_text = (number + std::string(id, 'i')).substr(0, id);
    std::string title_text(title, 't'), first_text(first, 'f'), category_text(rest, 'c');
    add_entry(id_text, title_text, first_text, category_text, 7);
    std::string line = booklist_line_of(id_text, title_text, first_text, category_text, 7);
    EXPECT_EQ(line.size(), length);
    return line;
}

TEST_F(BookshelfTest, BooklistEndsBeforeAnEntryThatDoesNotFit) {
    struct Case {
        const char *name;
        std::vector<size_t> line_lengths;
        size_t listed;
    };
    // 3 bytes of "1\r\n", 4 of "\r\n\r\n" and the NUL leave 65,528 for lines.
    std::vector<size_t> exactly_full(65, 1000), one_over(65, 1000), ninety_nine(99, 1000);
    // 65 lines of 1,000 bytes and one of 528 make exactly 65,528. With 529 the last line is one
    // byte too long. The line of 100 behind it would still fit after 65,000 bytes, but it must not
    // appear, because the list ends at the first line that does not fit.
    exactly_full.push_back(528);
    one_over.push_back(529);
    one_over.push_back(100);
    const Case cases[] = {
        {"a line of 1,023 bytes fits its area", {1023, 100}, 2},
        {"lines that fill the page to its last byte", exactly_full, 66},
        {"one byte over the page ends the list", one_over, 65},
        {"99 lines of 1,000 bytes", ninety_nine, 65},
        {"no REQUEST lists 99 of 100", std::vector<size_t>(100, 100), 99},
    };
    for (const Case &c : cases) {
        impcount = 0;
        std::string listed;
        for (size_t i = 0; i < c.line_lengths.size(); i++) {
            // All lines go into the table, but only the first c.listed of them into the expected
            // page. The 99 long lines stop at 65 for lack of room, the 100 short ones at 99
            // because that is the default for REQUEST.
            std::string line = add_entry_with_line_length(c.line_lengths[i]);
            if (i < c.listed) listed += line;
        }
        std::string received = exchange(booklist_url + "INDEX=0");
        // The pages are compared inside EXPECT_TRUE so that a failure prints the case and a length
        // and not two pages of up to 64 KiB.
        EXPECT_TRUE(received == expected_booklist_response(listed))
            << "case: " << c.name << ", received " << received.size() << " bytes";
    }
}

TEST_F(BookshelfTest, ALongBooklistLineIsCutInItsDisplayFieldsAndTheListGoesOn) {
    const std::string host = READER_BOOKSHELF_HOST;
    // The line without title, first and category, for this host and size.
    auto fixed = [&](size_t id, long long size) {
        return 5 + 2 * id + 5 + std::to_string(size).size() + 7 + host.size() + 19 + 7;
    };
    const size_t room = 1023;
    struct Case {
        const char *name;
        size_t id, title, first, category;
        long long size;
        size_t title_kept, first_kept, category_kept;  // what the line keeps of each
    };
    const long long longest = 9223372036854775807LL;
    const size_t f208 = fixed(208, 3221225472LL), f255 = fixed(255, longest);
    // The category gives way first, then the first name; the title is kept whole in these cases.
    // For a host of n characters the first case has 5+416+5+10+7+n+19+7 = 469+n fixed bytes, so
    // 1,023 - 469 - n - 505 = 49-n bytes of category remain. In the second the fixed part is 572+n
    // and 196-n bytes of the first name remain.
    const Case cases[] = {
        // The reported shelf: only the category is cut.
        {"208, 250, 255, 250", 208, 250, 255, 250, 3221225472LL, 250, 255, room - f208 - 250 - 255},
        // Every string at its limit, the longest size: category gone, first cut.
        {"all at 255", 255, 255, 255, 255, longest, 255, room - f255 - 255, 0},
        {"exactly the line area", 255, 200, 100, room - f255 - 300, longest, 200, 100, room - f255 - 300},
        {"one byte over", 255, 200, 100, room - f255 - 299, longest, 200, 100, room - f255 - 300},
    };
    for (const Case &c : cases) {
        // The lengths are unsigned, so a host too long for these cases would turn the category's
        // share into a huge number. This check stops the test before such a share is used.
        ASSERT_LE(c.category_kept, c.category) << c.name;
        const std::string id = "ebook:" + std::string(c.id - 6, 'i');
        const std::string title(c.title, 't'), first(c.first, 'f'), category(c.category, 'c');
        // The entries on both sides of the long one show that the cut stays within its own line
        // and that the list goes on behind it.
        imps[0] = table_entry("ebook:before", "Before", "A", "B", 1);
        imps[1] = table_entry(id, title, first, category, c.size);
        imps[2] = table_entry("ebook:after", "After", "A", "B", 2);
        impcount = 3;
        const std::string cut = booklist_line_of(id, title.substr(0, c.title_kept), first.substr(0, c.first_kept),
                                                 category.substr(0, c.category_kept), c.size);
        EXPECT_LE(cut.size(), room) << c.name;
        EXPECT_EQ(booklist_of_table(),
                  expected_booklist_response(booklist_line_of("ebook:before", "Before", "A", "B", 1) + cut +
                                             booklist_line_of("ebook:after", "After", "A", "B", 2)))
            << "case: " << c.name;
    }
}

// The download URLs carry the host a booklist was asked for on, and the cut
// counts its length: a line that fits for one host is cut for a longer one.
TEST_F(BookshelfTest, TheCutOfABooklistLineCountsTheHostItWasAskedForOn) {
    const std::string category(200, 'c');
    // The identifier is 100 bytes long, so the whole line takes 954 bytes and the host. The
    // one-letter host makes 955, which fits in 1,023. A host of 200 makes 1,154, which cuts the
    // category from 200 to 69 bytes, and the longest one here, 259 with its port, leaves 10.
    imps[0] = table_entry("ebook:" + std::string(94, 'i'), std::string(255, 't'), std::string(255, 'f'), category, 7);
    impcount = 1;
    for (const std::string &host : {std::string("h"), std::string(READER_BOOKSHELF_HOST), std::string(200, 'h'),
                                    std::string(253, 'h') + ":65535"}) {
        EXPECT_EQ(booklist_of_table(host), expected_booklist_response(booklist_line(imps[0], host)))
            << "host of " << host.size();
    }
    // These two checks are about the model's own lines. They make sure the hosts above really
    // cover both a whole line and a cut one; otherwise the comparison in the loop could pass
    // without a cut ever taking place.
    EXPECT_NE(booklist_line(imps[0], "h").find("\t" + category + "\t"), std::string::npos) << "whole for a short host";
    EXPECT_EQ(booklist_line(imps[0], std::string(200, 'h')).find("\t" + category + "\t"), std::string::npos)
        << "cut for a long one";
}

TEST_F(BookshelfTest, TabCrAndLfInHeaderStringsAreSentAsSpacesInTheBooklistOnly) {
    struct Field {
        const char *name;
        int which;  // 0 id, 1 title, 2 first, 3 category
    };
    for (const Field field : {Field{"id", 0}, Field{"title", 1}, Field{"first", 2}, Field{"category", 3}}) {
        for (char control : {'\t', '\r', '\n'}) {
            std::string plain[4] = {"ebook:odd", "Odd Title", "Ann", "Fiction"};
            std::string raw[4] = {plain[0], plain[1], plain[2], plain[3]};
            // The character is put both inside the string and at its end, so replacing only the
            // first one, or trimming the end, would be noticed. Each one becomes exactly one
            // space.
            raw[field.which].insert(3, 1, control);
            raw[field.which] += control;
            std::string sent[4] = {plain[0], plain[1], plain[2], plain[3]};
            sent[field.which] = raw[field.which];
            for (char &ch : sent[field.which]) {
                if (ch == control) ch = ' ';
            }
            // The second entry shows that the line before it still ends where it should: a line
            // break sent as it is would split the list in the wrong place.
            imps[0] = table_entry(raw[0], raw[1], raw[2], raw[3], 10);
            imps[1] = table_entry("ebook:next", "Next", "B", "C", 20);
            impcount = 2;
            EXPECT_EQ(booklist_of_table(),
                      expected_booklist_response(booklist_line_of(sent[0], sent[1], sent[2], sent[3], 10) +
                                                 booklist_line_of("ebook:next", "Next", "B", "C", 20)))
                << "field " << field.name << ", byte " << static_cast<int>(control);
            EXPECT_EQ(std::string(imps[0].id), raw[0]) << "the table keeps the bytes as read";
        }
    }
}

// ---------------------------------------------------------------------------
// Downloads

// A shelf loaded in a known order: one book, two with the same identifier,
// and an entry for a file that could not be read.
struct DownloadShelf {
    TempDir dir;
    std::string one = imp_bytes({"ebook:one", "c", "s", "One", "l", "m", "f"}, body_bytes(10000));
    std::string twin_a = imp_bytes({"ebook:twin", "c", "s", "Twin A", "l", "m", "f"}, "first loaded");
    std::string twin_b = imp_bytes({"ebook:twin", "c", "s", "Twin B", "l", "m", "f"}, "loaded second");
    // The files are loaded one at a time and not by load_directory, whose order depends on the
    // system. That fixes the positions: one.imp at 0, twin-a.imp at 1, the missing file at 2 and
    // twin-b.imp at 3.
    DownloadShelf() {
        write_file(dir / "one.imp", one);
        write_file(dir / "twin-a.imp", twin_a);
        write_file(dir / "twin-b.imp", twin_b);
        for (std::string name : {"one.imp", "twin-a.imp", "missing.imp", "twin-b.imp"}) {
            std::string path = dir / name;
            // The missing file prints a line here, which is caught and dropped. Its empty entry
            // still takes a place in the table.
            capture_stderr([&] { load_imp_properties(path.c_str(), &imps[impcount]); });
            impcount++;
        }
        // The index comes last, when all four entries are in place, so that it covers them and the
        // shared identifier leads to the twin loaded first.
        index_identifiers();
    }
};

const std::string softbook = expected_type_book;

TEST_F(BookshelfTest, DownloadsFindTheExactIdentifier) {
    DownloadShelf shelf;
    struct Case {
        const char *id;
        std::string expected;
    };
    const Case cases[] = {
        {"ebook:one", response_200(softbook, static_cast<long long>(shelf.one.size()), shelf.one)},
        {"ebook:twin", response_200(softbook, static_cast<long long>(shelf.twin_a.size()), shelf.twin_a)},
        {"ebook:nope", expected_404},
        {"ebook:one&x=1", expected_404},  // more query text is part of the identifier
        {"EBOOK:ONE", expected_404},
        {"ebook:on", expected_404},
        {"ebook%3Aone", expected_404},  // no decoding
        // The unreadable file's entry has an empty identifier, size 0 and no path.
        {"", response_200(softbook, 0, expected_404)},
    };
    // Each case runs with and without a traffic log, because logging must not change a byte of
    // what is sent. The guard is created only for the logged round and ends with its case, so no
    // case writes into the log of another.
    for (bool logged : {false, true}) {
        for (const Case &c : cases) {
            std::optional<TrafficLogGuard> traffic;
            if (logged) traffic.emplace();
            EXPECT_TRUE(exchange(getbook_url + c.id) == c.expected) << "id: " << c.id << (logged ? " (logged)" : "");
        }
    }
}

TEST_F(BookshelfTest, DownloadConsoleLines) {
    DownloadShelf shelf;
    // The slash binds tighter than the plus, so the folder and the name are joined to a path first
    // and the text is put around it.
    const std::string served =
        "\tServing " + shelf.dir / "one.imp" + " " + std::to_string(shelf.one.size()) + " bytes\n";
    struct Case {
        int verbose;
        const char *id;
        std::string out;
    };
    // The empty identifier finds the entry of the missing file. Its path is empty, which leaves
    // two spaces after "Serving" and after "FILE:", and the 404 comes only after the book was
    // announced.
    const Case cases[] = {
        {0, "ebook:one", ""},
        {1, "ebook:one", served},
        {2, "ebook:one", "\thandle_book_request\"ebook:one\"\n" + served},
        {1, "nope", "nope not found\n\tHTTP/1.1 404 Not Found\n"},
        {2, "nope", "\thandle_book_request\"nope\"\nnope not found\n\tHTTP/1.1 404 Not Found\n"},
        {1, "", "\tServing  0 bytes\nFILE:  Not Found\n\tHTTP/1.1 404 Not Found\n"},
    };
    for (const Case &c : cases) {
        verbose = c.verbose;
        std::string out = capture_stdout(
            [&] { serve_over_socketpair("", [&](int s) { answer(s, handle_book_request, "", c.id); }); });
        EXPECT_EQ(out, c.out) << "verbose " << c.verbose << " id " << c.id;
    }
}

// A book replaced, grown or shrunk in place since the shelf was read is sent
// as it is when the download opens it, announced with that length.
TEST_F(BookshelfTest, DownloadSendsTheBookAsItIsWhenOpened) {
    for (bool logged : {false, true}) {
        for (bool grew : {true, false}) {
            TempDir dir;
            std::string path = dir / "book.imp";
            std::string bytes = imp_bytes({"ebook:one", "c", "s", "t", "l", "m", "f"}, body_bytes(9000));
            write_file(path, bytes);
            load_imp_properties(path.c_str(), &imps[0]);
            impcount = 1;
            index_identifiers();
            std::string now = grew ? bytes + body_bytes(5000) : bytes.substr(0, 100);
            // The file changes after its entry was loaded and indexed, so the table still holds
            // the old size. A download that trusted that number would announce 9,000-odd bytes for
            // a file that now has 100.
            write_file(path, now);
            std::optional<TrafficLogGuard> traffic;
            if (logged) traffic.emplace();
            std::string received = exchange(getbook_url + "ebook:one");
            EXPECT_TRUE(received == response_200(softbook, static_cast<long long>(now.size()), now))
                << (grew ? "grew" : "shrank") << (logged ? " (logged)" : "");
        }
    }
}

TEST_F(BookshelfTest, BookOfThreeGibibytesIsAnnouncedWithItsTrueLength) {
    TempDir dir;
    std::string path = dir / "big.imp";
    std::string head = imp_bytes({"ebook:big", "Atlas", "s", "Large Print", "l", "m", ""}, "start of the body");
    write_file(path, head);
    constexpr long long three_gib = 3LL << 30;
    ASSERT_EQ(truncate(path.c_str(), three_gib), 0);  // sparse: no disk space is used
    load_imp_properties(path.c_str(), &imps[0]);
    impcount = 1;
    index_identifiers();
    // Checked first, because a size cut to 32 bits here would make the checks on the booklist and
    // the download fail for a reason that lies in the loading.
    ASSERT_EQ(imps[0].size, three_gib);

    // The header strings written above are those of line2, so the size in the booklist is checked
    // for a book that really came from a file.
    EXPECT_EQ(exchange(booklist_url + "INDEX=0"), expected_booklist_response(line2));

    // Read the head and the start of the body, then hang up: the rest is never sent.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The download runs in a thread of its own: far more is sent than a socket holds, so the
    // sender has to wait for a reader and would block this test for good if it ran here.
    std::thread server([&] {
        answer(pair[0], handle_book_request, "", "ebook:big");
        close(pair[0]);
    });
    const std::string expected_head = expected_head_200(3221225472LL, expected_type_book);
    std::string received;
    char chunk[4096];
    // One read may return only part of what was sent, so pieces are collected until the head and
    // the written start of the body are there. An end or an error leaves the loop early and is
    // reported by the length check below.
    while (received.size() < expected_head.size() + head.size()) {
        ssize_t got = read(pair[1], chunk, sizeof chunk);
        if (got <= 0) break;
        received.append(chunk, static_cast<size_t>(got));
    }
    // Closing this end first makes the sender's next write fail, which lets the thread finish.
    // Joining first would wait for a sender that itself waits for a reader. The join also comes
    // before the checks, since leaving the test with a running thread would end the whole program.
    close(pair[1]);
    server.join();
    ASSERT_GE(received.size(), expected_head.size() + head.size());
    EXPECT_EQ(received.substr(0, expected_head.size()), expected_head);
    EXPECT_TRUE(received.substr(expected_head.size(), head.size()) == head);
}

TEST_F(BookshelfTest, DownloadsFindTheFirstEntryWithTheIdentifierAsAScanOfTheTableWould) {
    const std::string long_id(255, 'x');
    // The identifiers differ by one digit, one length, one letter case or a trailing TAB, and the
    // first is repeated at position 5. The long ones fill the field to 255 characters and differ
    // in the last of them only.
    const std::vector<std::string> ids = {"ebook:guid-0001",
                                          "ebook:guid-0011",
                                          "ebook:guid-1001",
                                          "ebook:guid-001",
                                          "ebook:guid-00011",
                                          "ebook:guid-0001",
                                          "",
                                          "x",
                                          long_id,
                                          long_id.substr(0, 254) + "y",
                                          "ebook:guid-0001\t",
                                          "Ebook:guid-0001"};
    impcount = 0;
    for (const std::string &id : ids) {
        Imp &imp = imps[impcount];
        imp = Imp{};
        memcpy(imp.id, id.c_str(), id.size() + 1);
        // The path names the entry's position and no existing file, so the console line tells
        // which entry the lookup chose.
        snprintf(imp.filename, sizeof imp.filename, "entry-%d", impcount);
        impcount++;
    }
    index_identifiers();
    std::vector<std::string> requests = ids;
    // None of these is in the table. The last two begin with the longest identifier and go past
    // the size of the field; they must not match it as if cut to 255 characters.
    for (const std::string &more : std::vector<std::string>{"ebook:guid-", "ebook:guid-0002", "ebook:guid-1", "y",
                                                            long_id + "x", long_id + long_id}) {
        requests.push_back(more);
    }
    verbose = 1;
    for (const std::string &request : requests) {
        // This plain scan from the front is the rule the index has to reproduce: the first entry
        // whose bytes are all equal, or none.
        int expected = -1;
        for (int i = 0; i < impcount && expected < 0; i++) {
            if (strcmp(imps[i].id, request.c_str()) == 0) expected = i;
        }
        std::string console = capture_stdout(
            [&] { serve_over_socketpair("", [&](int s) { answer(s, handle_book_request, "", request.c_str()); }); });
        std::string line =
            expected < 0 ? request + " not found\n" : "\tServing entry-" + std::to_string(expected) + " 0 bytes\n";
        // Only the first line is compared. What follows it depends on the missing file or the 404
        // and is covered by the test of the console lines.
        EXPECT_EQ(console.substr(0, line.size()), line) << "request of " << request.size() << " bytes: " << request;
    }
}

TEST_F(BookshelfTest, EveryIdentifierOfAFullShelfIsFoundAtItsFirstPosition) {
    // Identifiers that share all but their last characters, each twice: the
    // index must tell them apart and keep the first of each pair.
    impcount = 0;
    for (int i = 0; i < imp_capacity; i++) {
        Imp &imp = imps[impcount++];
        imp = Imp{};
        // Positions 0 and 1 get number 0, positions 2 and 3 number 1, up to 2,047 at the end. The
        // first of a pair is therefore always at i - i % 2: for 7 that is 6.
        snprintf(imp.id, sizeof imp.id, "ebook:guid-%010d", i / 2);
    }
    index_identifiers();
    for (int i = 0; i < imp_capacity; i++) {
        ASSERT_EQ(find_identifier(imps[i].id), i - i % 2) << imps[i].id;
    }
    // Near misses: an empty string, the shared beginning alone, the number right after the last
    // one in use, and the number 1 written with one zero more.
    for (const char *absent : {"", "ebook:guid-", "ebook:guid-0000002048", "ebook:guid-00000000001"}) {
        EXPECT_EQ(find_identifier(absent), -1) << absent;
    }
}

TEST_F(BookshelfTest, BooklistPagesOfRandomEntriesAreThoseOfTheModel) {
    // The seed is fixed, so each run builds the same table and asks for the same pages, and a
    // failure can be repeated.
    std::mt19937 random(20080827);
    auto text = [&](char(&field)[imp_text]) {
        // Mostly short, sometimes up to the 255-character limit; any byte but NUL.
        size_t n = random() % 4 == 0 ? random() % 256 : random() % 40;
        // The values run from 1 to 255, which keeps NUL out but lets TAB, CR and LF in, so the
        // replacement by spaces is exercised along with the cutting of long lines.
        for (size_t i = 0; i < n; i++) field[i] = static_cast<char>(1 + random() % 255);
        field[n] = '\0';
    };
    // These are values around the limits of number formats: the largest signed 32-bit number, one
    // above it, and negative ones down to the smallest long long. That one is written as a
    // subtraction because its digits alone would not fit the type.
    const long long sizes[] = {0, 7, 12345, 2147483647LL, 3221225472LL, -1, -9223372036854775807LL - 1};
    impcount = 0;
    for (int i = 0; i < imp_capacity; i++) {
        Imp &imp = imps[impcount++];
        imp = Imp{};
        text(imp.id);
        text(imp.category);
        text(imp.title);
        text(imp.first);
        imp.size = random() % 3 == 0 ? sizes[random() % std::size(sizes)] : static_cast<long long>(random());
    }
    // The model's lines are made once for the whole table, and booklist_page picks from them in
    // each round. This works because the table does not change during the rounds.
    const std::vector<std::string> lines = booklist_lines_of_table();
    static char page[booklist_page_size];
    for (int round = 0; round < 2000; round++) {
        // Starts run from -10 to nine past the capacity, and counts from -5 to 594, so both ends
        // of the table and empty requests come up. The larger counts meet the end of the page
        // before they are used up.
        int start = static_cast<int>(random() % (imp_capacity + 20)) - 10;
        int maxlength = static_cast<int>(random() % 600) - 5;
        int l = build_booklist_page(page, start, maxlength, READER_BOOKSHELF_HOST);
        ASSERT_EQ(std::string(page, static_cast<size_t>(l)), booklist_page(lines, start, maxlength))
            << "INDEX=" << start << "&REQUEST=" << maxlength;
        // The returned length leaves out the closing NUL, which has to stand right behind the
        // page. The buffer is used again in each round, so a missing NUL would expose bytes of an
        // earlier page.
        ASSERT_EQ(page[l], '\0');
    }
}

}  // namespace
