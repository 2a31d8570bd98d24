#include "bookshelf/bookshelf.hpp"

#include "server/server.hpp"

// Not built yet: every download gets the 404 response.
void handle_book_request(int rs, const char *, const char *) { not_found(rs); }
