/*
 * Builds a book in memory by appending lead, header strings and body in turn, which write_imp
 * hands to write_file.
 */
#include "imp_fixture.hpp"

#include "support.hpp"

std::string imp_lead() {
    std::string lead(48, '\0');
    for (size_t i = 0; i < lead.size(); i++) lead[i] = static_cast<char>('A' + i % 26);
    return lead;
}

std::string imp_bytes(const ImpHeader &header, std::string_view body) {
    std::string bytes = imp_lead();
    for (const std::string *field : {&header.id, &header.category, &header.subcategory, &header.title, &header.last,
                                     &header.middle, &header.first}) {
        bytes += *field;
        // An empty field still adds its NUL, so the later ones keep their place.
        bytes += '\0';
    }
    bytes += body;
    return bytes;
}

void write_imp(const std::string &path, const ImpHeader &header, std::string_view body) {
    write_file(path, imp_bytes(header, body));
}

std::string body_bytes(size_t n) {
    std::string body(n, '\0');
    // Without i / 251 the pattern would repeat every 256 bytes; with it body[0] is 0 and body[256]
    // is 1.
    for (size_t i = 0; i < n; i++) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return body;
}
