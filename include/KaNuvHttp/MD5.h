// The MD5 message digest (RFC 1321), for Digest authentication and checksums.
#pragma once
#include <cstdint>

namespace KaNuvHttp {

class MD5 {
public:
    MD5();

    void Update(const unsigned char* input, unsigned int length);
    // Pads the message, writes the digest and wipes the context; a further digest
    // needs a new object.
    void Final(unsigned char digest[16]);

private:
    void Transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint32_t count_[2];  // message length in bits, low word first
    unsigned char buffer_[64];
};

}  // namespace KaNuvHttp
