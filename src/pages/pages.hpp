// Static pages: the store page and the files under content/.
#pragma once

// Route handlers (see server.hpp for the handler contract).
void handle_content_request(int rs, const char *orl, const char *request);
void handle_store_request(int rs, const char *orl, const char *request);
