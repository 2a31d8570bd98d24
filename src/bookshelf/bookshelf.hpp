// The bookshelf: the table of books read once from the shelf directory, the
// booklist pages that list it, and the downloads of its books.
#pragma once

// Route handlers (see server.hpp for the handler contract).
void handle_booklist_request(int rs, const char *orl, const char *request);
void handle_book_request(int rs, const char *orl, const char *request);

// Empties the table and fills it from the named directory; start-up calls it
// once with "shelf".
void load_directory(const char *name);
