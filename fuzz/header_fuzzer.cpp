// IMP header: arbitrary bytes as the only book of a shelf folder, loaded by
// load_directory (and so load_imp_properties). Every field must be
// NUL-terminated within its 256 bytes with nothing after its NUL, size must
// be the file's length, and the fields must be what a plain reading of the
// format gives: seven NUL-ended strings from byte 48, each kept to its first
// 255 bytes, end of file ending the string it falls in and every later one.
#include "fuzz_support.hpp"

#include "bookshelf/bookshelf.hpp"
#include "pagora/pagora.hpp"
#include "settings.hpp"

#include <sys/stat.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::string fuzz_shelf_dir;  // holds the one book, rewritten for every input
std::string book_path;       // fuzz_shelf_dir + "/book.imp"
std::string temp_root;

// The seven strings as the format gives them.
std::vector<std::string> model_fields(std::string_view file) {
    std::vector<std::string> fields(7);
    size_t pos = 48;
    for (std::string &field : fields) {
        bool ended = false;  // by its NUL, not by the end of the file
        while (pos < file.size()) {
            char c = file[pos++];
            if (c == '\0') {
                ended = true;
                break;
            }
            if (field.size() < 255) field += c;
        }
        if (!ended) break;
    }
    return fields;
}

void check_field(const char (&field)[imp_text], const std::string &expected, const char *name) {
    size_t length = strnlen(field, sizeof field);
    FUZZ_CHECK(length < sizeof field, std::string(name) + " is not NUL-terminated within its 256 bytes");
    FUZZ_CHECK(std::string_view(field, length) == expected,
               std::string(name) + " is " + shown(std::string_view(field, length)) + ", not " + shown(expected));
    for (size_t i = length; i < sizeof field; i++) {
        FUZZ_CHECK(field[i] == '\0', std::string(name) + " has bytes after its NUL");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    static TempDir fixture_dir;  // removed at exit
    temp_root = fixture_dir.path;
    fuzz_shelf_dir = temp_root + "/shelf";
    FUZZ_CHECK(mkdir(fuzz_shelf_dir.c_str(), 0755) == 0, "harness: mkdir " + fuzz_shelf_dir);
    book_path = fuzz_shelf_dir + "/book.imp";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view file(reinterpret_cast<const char *>(data), size);
    write_file(book_path, file);

    verbose = 2;  // the entry is dumped to the console too
    dummy = 0;
    load_directory(fuzz_shelf_dir.c_str());
    FUZZ_CHECK(impcount == 1, "impcount is " + std::to_string(impcount));

    const Imp &imp = imps[0];
    std::vector<std::string> expected = model_fields(file);
    check_field(imp.id, expected[0], "id");
    check_field(imp.category, expected[1], "category");
    check_field(imp.subcategory, expected[2], "subcategory");
    check_field(imp.title, expected[3], "title");
    check_field(imp.last, expected[4], "last");
    check_field(imp.middle, expected[5], "middle");
    check_field(imp.first, expected[6], "first");
    check_field(imp.filename, book_path, "filename");
    FUZZ_CHECK(imp.size == static_cast<long long>(size),
               "size is " + std::to_string(imp.size) + ", the file has " + std::to_string(size));
    return 0;
}
