#include "bookshelf/bookshelf.hpp"

#include "server/server.hpp"

// Not built yet: every booklist request gets the 404 response.
void handle_booklist_request(int rs, const char *, const char *) { not_found(rs); }
