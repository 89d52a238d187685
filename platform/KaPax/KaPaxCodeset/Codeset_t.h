// A character set known by name (case does not matter: "UTF-8", "utf8", "ISO-8859-1",
// "UTF-16", "windows-1252", anything iconv knows) and conversion between it and
// UTF-16. Copies share the immutable description; conversions that keep state
// across calls go through Decoder_t and Encoder_t.
#pragma once
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxCodeset {

class Codeset_t {
public:
    static constexpr int MaxNameBytes = 64;

    // UTF-8.
    Codeset_t();
    // Throws UnsupportedEncodingException_t (an IOException_t) for an unknown or malformed name.
    explicit Codeset_t(const char* name);
    explicit Codeset_t(const KaPaxStr::String_t& name);

    // The name as given (surrounding blanks removed).
    const KaPaxStr::String_t& GetName() const noexcept;
    bool IsUTF8() const noexcept;
    // Bytes of one ASCII character (1, 2 for UTF-16, 4 for UTF-32): how far decoding
    // steps over a byte sequence it cannot read.
    int GetUnitSize() const noexcept;

    // Whole-text conversions. Bytes that cannot be decoded give U+FFFD; characters
    // that cannot be encoded give '?'.
    KaPaxArray::UTF16CharArray_t Decode(const char* data, int length) const;
    KaPaxArray::CharArray_t Encode(const unsigned short* text, int length) const;

    bool operator==(const Codeset_t& o) const noexcept;
    bool operator!=(const Codeset_t& o) const noexcept { return !(*this == o); }

    // The name handed to iconv.
    const char* GetSystemName() const noexcept;
    // iconv's name for UTF-16 in this machine's byte order (the form of unsigned short text).
    static const char* NativeUTF16Name() noexcept;

private:
    struct Info_t;
    std::shared_ptr<const Info_t> info_;
};

}  // namespace KaPaxCodeset
