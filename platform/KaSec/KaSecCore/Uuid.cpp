/*
 * Makes random version 4 UUIDs from RAND_bytes, formats them as lower-case hexadecimal text and
 * tests them for nil.
 */
#include "KaSecCore/Uuid.h"

#include <openssl/rand.h>
#include "KaSecCore/OpenSslError.h"
#include "KaSecCore/SecCoreException.h"
#include "KaSecCore/OpenSslThreads.h"

namespace KaSecCore {

Uuid Uuid::GenerateUuid() {
    // RAND_bytes runs on the caller's thread, so the release of its OpenSSL state at thread end is
    // registered first.
    OpenSslThreads::ReleaseStateAtThreadEnd();
    Uuid u;
    if (RAND_bytes(u.bytes_.data(), Size) != 1)
        throw SecCoreException(OpenSslError::Describe("The random generator failed to make a UUID").c_str());
    // Keeps the low four bits and sets the high nibble to 4: 0xAB becomes 0x4B.
    u.bytes_[6] = static_cast<unsigned char>((u.bytes_[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    u.bytes_[8] = static_cast<unsigned char>((u.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

KaPaxStr::String_t Uuid::ToString() const {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < Size; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += Hex[bytes_[i] >> 4];
        text += Hex[bytes_[i] & 0x0F];
    }
    return KaPaxStr::String_t(std::move(text));
}

bool Uuid::IsNil() const noexcept {
    for (unsigned char b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace KaSecCore
