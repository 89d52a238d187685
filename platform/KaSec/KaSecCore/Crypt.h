// A trial encryption: proves that the node's cryptographic provider works before
// a caller relies on it (e.g. before choosing https towards a local service).
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaSecCore {

class Crypt {
public:
    // Largest plain text accepted, in bytes.
    static constexpr int MaxPlainBytes = 16 * 1024 * 1024;

    // Encrypts `plain` with AES-256-GCM under a fresh random key that is thrown away,
    // so nobody can decrypt the result: `cipher` becomes nonce (12 bytes), cipher text
    // and tag (16 bytes). Returns the length of `cipher`. Throws SecCoreException when
    // the provider fails or the text is longer than MaxPlainBytes.
    static int Encrypt(const KaPaxArray::CharArray_t& plain, KaPaxArray::CharArray_t& cipher);
    static int Encrypt(const char* plain, KaPaxArray::CharArray_t& cipher);
};

}  // namespace KaSecCore
