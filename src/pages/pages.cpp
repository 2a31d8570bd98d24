#include "pages/pages.hpp"

#include "server/server.hpp"

// Not built yet: the store and content routes get the 404 response.
void handle_content_request(int rs, const char *, const char *) { not_found(rs); }
void handle_store_request(int rs, const char *, const char *) { not_found(rs); }
