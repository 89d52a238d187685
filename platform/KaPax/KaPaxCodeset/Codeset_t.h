// A character set known by name (case does not matter: "UTF-8", "utf8", "ISO-8859-1",
// "UTF-16", "windows-1252", anything iconv knows) and conversion between it and
// UTF-16. Copies share the immutable description; conversions that keep state
// across calls go through Decoder_t and Encoder_t. A name once found is kept with its
// description and its idle converters, so that a server naming the same codeset on every
// request opens iconv once, not several times per request.
#pragma once
#include <iconv.h>
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxCodeset {

class Codeset_t {
public:
    static constexpr int MaxNameBytes = 64;
    // How many codesets found by name are kept (names come from received data: past this
    // many different ones, each further name is looked up anew every time).
    static constexpr int MaxCachedCodesets = 32;
    // How many idle converters a kept codeset holds for each direction; one released past
    // this is closed.
    static constexpr int MaxIdleConverters = 8;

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

    // A converter from UTF-16 to this codeset (`toCodeset`) or back, in its initial state: an
    // idle one of this codeset, or a new one; (iconv_t)-1 when iconv cannot open it. An
    // iconv_t serves one thread at a time: the caller owns it until ReleaseConverter.
    iconv_t AcquireConverter(bool toCodeset) const;
    // Hands back a converter AcquireConverter gave for the same direction; kept for the next
    // caller (reset to its initial state) or closed.
    void ReleaseConverter(iconv_t cd, bool toCodeset) const noexcept;

private:
    struct Info_t;
    std::shared_ptr<const Info_t> info_;
};

}  // namespace KaPaxCodeset
