// Writes small IMP-header books for the tests: 48 leading bytes, the seven
// NUL-ended header strings, then a body.
#pragma once

#include <string>
#include <string_view>

// The seven header strings, in file order.
struct ImpHeader {
    std::string id, category, subcategory, title, last, middle, first;
};

// The leading bytes are not NUL, so a reader that starts anywhere but byte 48
// gets them into its fields.
std::string imp_lead();

// The whole file: imp_lead(), the seven strings each with its NUL, the body.
std::string imp_bytes(const ImpHeader &header, std::string_view body = {});

void write_imp(const std::string &path, const ImpHeader &header, std::string_view body = {});

// A body of n bytes that runs through every byte value, so that lost, doubled
// or reordered bytes show.
std::string body_bytes(size_t n);
