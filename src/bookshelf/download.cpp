#include "bookshelf/bookshelf.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <cstdio>
#include <cstring>

void handle_book_request(int rs, const char *, const char *request) {
    if (verbose >= 2) printf("\thandle_book_request\"%s\"\n", request);

    // The whole remainder is the identifier, byte for byte; the first entry
    // loaded with it wins.
    int found = find_identifier(request);
    if (found < 0) {
        if (verbose >= 1) printf("%s not found\n", request);
        not_found(rs);
        return;
    }
    const Imp &imp = imps[found];
    if (verbose >= 1) printf("\tServing %s %lld bytes\n", imp.filename, imp.size);
    // The size recorded at load time is announced and is what copy_file
    // sends at most; a file that shrank since sends what it has.
    if (send_head_200(rs, imp.size, "application/x-softbook")) copy_file(rs, imp.filename, imp.size);
}
