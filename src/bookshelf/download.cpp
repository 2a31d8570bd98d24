#include "bookshelf/bookshelf.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

void handle_book_request(Reply &reply, const Request &request) {
    if (verbose >= 2) printf("\thandle_book_request\"%s\"\n", request.rest);

    // The whole remainder is the identifier, byte for byte; the first entry
    // loaded with it wins.
    int found = find_identifier(request.rest);
    if (found < 0) {
        if (verbose >= 1) printf("%s not found\n", request.rest);
        not_found(reply);
        return;
    }
    const Imp &imp = imps[found];
    // A filler has no file of its own: it announces its size, and whatever
    // "unknown" names is sent up to it.
    const bool filler = dummy && found >= bookcount;
    // A book is opened first, and its length then is what is announced and
    // sent: one replaced or grown in place since the shelf was read arrives
    // whole. One that is gone gets the 200 head with the table's size and
    // then the 404 response, as ever.
    long long size = 0;
    errno = 0;
    UniqueFd file = filler ? UniqueFd() : open_regular_file(imp.filename, &size);
    if (!file && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
        // Not gone, only not openable now: no head promises the book.
        if (verbose >= 1) printf("%s: %s\n", imp.filename, strerror(errno));
        not_found(reply);
        return;
    }
    if (file) {
        if (verbose >= 1) printf("\tServing %s %lld bytes\n", imp.filename, size);
        reply_file_200(reply, "application/x-softbook", std::move(file), size);
        return;
    }
    if (verbose >= 1) printf("\tServing %s %lld bytes\n", imp.filename, imp.size);
    if (!reply_head_200(reply, imp.size, "application/x-softbook")) return;
    if (filler) {
        copy_file(reply, imp.filename, imp.size);
        return;
    }
    // Opened once: what failed above is not tried again.
    if (verbose >= 1) printf("FILE: %s Not Found\n", imp.filename);
    not_found(reply);
}
