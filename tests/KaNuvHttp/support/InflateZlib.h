// Inflates a body in zlib's format (RFC 1950), as the library deflates bodies for its own
// servers, so that a test peer can compare what it received with what was sent.
#pragma once
#include <zlib.h>
#include <stdexcept>
#include <string>

namespace KaNuvHttpTest {

// Throws std::runtime_error on anything but whole zlib data.
inline std::string InflateZlib(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK) throw std::runtime_error("inflateInit");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("not zlib data");
        }
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

}  // namespace KaNuvHttpTest
