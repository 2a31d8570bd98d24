// Static pages: the store page and the files under content/, opened at
// request time, so that they can be changed while the server runs.
#pragma once

#include "output/output.hpp"

#include <string_view>

inline constexpr char store_page[] = "store/index.html";  // for the store-directory and authentication URLs
inline constexpr char content_dir[] = "content/";         // content URLs name files below it
inline constexpr int page_path_max = 255;                 // longest path built for a page, in characters

// One row of the content-type table: a path that contains `marker` anywhere
// (case-sensitive) is sent as `type`.
struct ContentType {
    const char *marker;
    const char *type;
};
extern const ContentType content_types[];  // in test order: the last row that matches wins
extern const int content_type_count;
inline constexpr char default_content_type[] = "text/html";  // when no row matches

// The content type for a path by the table.
const char *content_type_for(std::string_view path);

// Decides the answer for the file at filename: the 200 head and its bytes as
// they are when it is opened, or the 404 response when it is not a regular
// file that can be opened.
void serve_content(Reply &reply, const char *filename);

// Route handlers: each decides one complete answer into reply at once.
void handle_content_request(Reply &reply, const Request &request);
void handle_store_request(Reply &reply, const Request &request);
