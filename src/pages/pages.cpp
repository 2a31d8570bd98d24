#include "pages/pages.hpp"

#include "output/output.hpp"
#include "settings.hpp"

#include <cstdio>
#include <utility>

// Rows naming the same type sit next to each other, so splitting a row's
// alternatives into rows of their own keeps "the last match wins" intact.
const ContentType content_types[] = {
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".bmp", "image/bmp"},   {".gif", "image/gif"},
    {".png", "image/png"},  {".tif", "image/tiff"},  {".tiff", "image/tiff"},
};
const int content_type_count = sizeof content_types / sizeof content_types[0];

namespace {

// True when the remainder has a ".." segment: between slashes, at its start or
// at its end. Names that merely contain dots ("a..b", "...") are not one.
bool has_parent_segment(std::string_view remainder) {
    size_t start = 0;
    for (;;) {
        size_t slash = remainder.find('/', start);
        bool last = slash == std::string_view::npos;
        if (remainder.substr(start, last ? std::string_view::npos : slash - start) == "..") return true;
        if (last) return false;
        start = slash + 1;
    }
}

}  // namespace

const char *content_type_for(std::string_view path) {
    const char *type = default_content_type;
    for (int i = 0; i < content_type_count; i++) {
        if (path.find(content_types[i].marker) != std::string_view::npos) type = content_types[i].type;
    }
    return type;
}

void serve_content(Reply &reply, const char *filename) {
    const char *type = content_type_for(filename);
    printf("Content=%s\n", type);

    // One open measures and sends the file: it is either missing, and gets
    // the 404 response, or sent whole as it was when opened.
    long long size = 0;
    UniqueFd fd = open_regular_file(filename, &size);
    if (!fd) {
        if (verbose >= 1) printf("%s not found\n", filename);
        not_found(reply);
        return;
    }
    reply_file_200(reply, type, std::move(fd), size);
    if (verbose >= 1) printf("\tSent %s %lld bytes\n", filename, size);
}

void handle_content_request(Reply &reply, const Request &request) {
    if (verbose >= 2) printf("content_request:%s:\n", request.rest);

    // The remainder is used as it came: no %-escapes decoded, a query string
    // stays part of the name.
    char path[page_path_max + 1];  // +1 for the closing NUL
    int n = snprintf(path, sizeof path, "%s%s", content_dir, request.rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        not_found(reply);  // too long to be a path here
        return;
    }
    if (has_parent_segment(request.rest)) {
        not_found(reply);  // nothing outside content/ is served
        return;
    }
    serve_content(reply, path);
}

void handle_store_request(Reply &reply, const Request &) { serve_content(reply, store_page); }
