// Bodies in zlib's format (RFC 1950), the "deflate" content encoding, for tests that send them:
// whole, and the kinds that no inflater can undo.
#pragma once
#include <zlib.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace KaNuvHttpTest {

inline std::string DeflateZlib(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(size);
    return out;
}

// Named deflate bodies of `data` that cannot be inflated: corrupt (a valid zlib header, then a block of
// the reserved type) and cut short (the first half of the whole, its compressed stream unfinished).
inline std::vector<std::pair<std::string, std::string>> UndecodableDeflate(const std::string& data) {
    const std::string whole = DeflateZlib(data);
    return {{"corrupt", whole.substr(0, 2) + std::string(64, '\xff')},
            {"cut_short", whole.substr(0, whole.size() / 2)}};
}

}  // namespace KaNuvHttpTest
