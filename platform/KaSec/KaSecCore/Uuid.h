// A 128-bit universally unique identifier: random (version 4, RFC 4122 variant)
// from OpenSSL's random generator; names messages and registration files.
#pragma once
#include <array>
#include "KaPaxStr/String_t.h"

namespace KaSecCore {

class Uuid {
public:
    static constexpr int Size = 16;

    // The nil UUID (all zero).
    Uuid() = default;

    // A new random UUID; throws SecCoreException when the random generator fails.
    static Uuid GenerateUuid();

    // Lower-case 8-4-4-4-12 hexadecimal text, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
    KaPaxStr::String_t ToString() const;
    const unsigned char* GetBytes() const noexcept { return bytes_.data(); }
    // The version nibble (4 for generated UUIDs, 0 for the nil UUID).
    int GetVersion() const noexcept { return bytes_[6] >> 4; }
    bool IsNil() const noexcept;

    bool operator==(const Uuid& o) const noexcept { return bytes_ == o.bytes_; }
    bool operator!=(const Uuid& o) const noexcept { return bytes_ != o.bytes_; }

private:
    std::array<unsigned char, Size> bytes_{};
};

}  // namespace KaSecCore
