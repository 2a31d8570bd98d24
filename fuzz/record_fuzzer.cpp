// Traffic log: arbitrary bytes dumped by record, in two dumps of one stream,
// must decode back to the same bytes, with every line in the dump format.
//
// Input: byte 0 gives the two directions (bit 0 the first dump's, bit 1 the
// second's), byte 1 where the rest is split between the two dumps.
#include "fuzz_support.hpp"

#include "pagora/pagora.hpp"
#include "settings.hpp"
#include "output/output.hpp"
#include "server/server.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int dirs[2] = {data[0] & 1, (data[0] >> 1) & 1};
    std::string_view payload(reinterpret_cast<const char *>(data) + 2, size - 2);
    size_t split = data[1] < payload.size() ? data[1] : payload.size();
    const std::string_view parts[2] = {payload.substr(0, split), payload.substr(split)};

    std::string log;
    {
        TrafficLogGuard traffic;
        for (size_t i = 0; i < 2; i++) record(dirs[i], parts[i].data(), parts[i].size());
        log = traffic.text();
    }

    std::vector<Dump> dumps = decode_log(log);
    FUZZ_CHECK(dumps.size() == 2, std::to_string(dumps.size()) + " dumps in: " + shown(log));
    for (size_t i = 0; i < 2; i++) {
        FUZZ_CHECK(dumps[i].dir == dirs[i], "direction of dump " + std::to_string(i));
        FUZZ_CHECK(dumps[i].bytes == parts[i],
                   "dump " + std::to_string(i) + " decodes to " + shown(dumps[i].bytes) + ", not " + shown(parts[i]));
    }
    // The dump's size follows from its byte count alone.
    size_t expected = 0;
    for (const std::string_view &part : parts) {
        size_t lines = part.empty() ? 1 : (part.size() + 15) / 16;
        expected += 5 + part.size() + lines * (1 + 48) + (part.empty() ? 0 : 2 * lines) +
                    (part.size() % 16 != 0 || part.empty());
    }
    FUZZ_CHECK(log.size() == expected,
               "log of " + std::to_string(log.size()) + " bytes, not " + std::to_string(expected));
    return 0;
}
