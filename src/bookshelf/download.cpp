#include "bookshelf/bookshelf.hpp"

#include "pagora/pagora.hpp"
#include "server/server.hpp"

#include <cstdio>
#include <cstring>

void handle_book_request(int rs, const char *, const char *request) {
    if (verbose >= 2) printf("\thandle_book_request\"%s\"\n", request);

    // The whole remainder is the identifier, byte for byte; the first entry
    // loaded with it wins. Two bytes rule out almost every other entry before
    // any comparison call: the one at the remainder's length, which must be
    // the identifier's NUL, and the last one. (A strcmp for each of 4,016
    // books took a fifth of a 1 MiB download's time.) An identifier ends
    // within its 256-byte field, so a longer remainder matches none.
    const size_t n = strlen(request);
    for (int i = 0; n < sizeof imps[0].id && i < impcount; i++) {
        const Imp &imp = imps[i];
        if (imp.id[n] != '\0' || (n > 0 && imp.id[n - 1] != request[n - 1])) continue;
        if (memcmp(imp.id, request, n) != 0) continue;
        if (verbose >= 1) printf("\tServing %s %lld bytes\n", imp.filename, imp.size);
        // The size recorded at load time is announced and is what copy_file
        // sends at most; a file that shrank since sends what it has.
        send_head_200(rs, imp.size, "application/x-softbook");
        copy_file(rs, imp.filename, imp.size);
        return;
    }
    if (verbose >= 1) printf("%s not found\n", request);
    not_found(rs);
}
