#include "bookshelf/bookshelf.hpp"

#include <cstdio>

// Not read yet: the shelf is always empty.
void load_directory(const char *) { printf("Loaded %d files in bookshelf\n", 0); }
