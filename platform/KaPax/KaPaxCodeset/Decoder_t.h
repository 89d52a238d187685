// Stateful conversion of a byte stream in a codeset to UTF-16. A sequence split
// between two calls is completed by the second; bytes that cannot be decoded give
// U+FFFD. A UTF-8 byte order mark at the very start is dropped.
#pragma once
#include <iconv.h>
#include <string>
#include "KaPaxCodeset/Codeset_t.h"

namespace KaPaxCodeset {

class Decoder_t {
public:
    explicit Decoder_t(const Codeset_t& codeset);
    ~Decoder_t();
    Decoder_t(const Decoder_t&) = delete;
    Decoder_t& operator=(const Decoder_t&) = delete;

    // Appends the UTF-16 form of the bytes to `out`. An incomplete sequence at the end
    // waits for the next call, unless `endOfInput`, where it becomes U+FFFD.
    void Decode(const char* data, int length, std::u16string& out, bool endOfInput = false);
    // The same text in UTF-8, for a consumer that wants bytes: a UTF-8 stream is only
    // checked (and repaired where Decode would put U+FFFD), never widened.
    void Decode(const char* data, int length, std::string& out, bool endOfInput = false);
    // Bytes of an incomplete sequence held for the next call.
    int GetPendingCount() const noexcept { return static_cast<int>(pending_.size()); }
    const Codeset_t& GetCodeset() const noexcept { return codeset_; }
    // True until the first character came out (a byte order mark may still be dropped).
    bool IsAtStart() const noexcept { return atStart_; }
    // The U+FFFD put so far in place of bytes that could not be decoded: a consumer that
    // must not take repaired text (the XML parser) refuses the input when this grows.
    size_t GetReplacedCount() const noexcept { return replaced_; }

private:
    template <class Text>
    void DecodeUtf8(const char* data, int length, Text& out, bool endOfInput);
    void DecodeThroughIconv(const char* data, int length, std::u16string& out, bool endOfInput);

    static iconv_t NoConverter() noexcept { return reinterpret_cast<iconv_t>(-1); }

    Codeset_t codeset_;
    iconv_t cd_ = NoConverter();
    std::string pending_;
    size_t replaced_ = 0;
    bool atStart_ = true;
};

}  // namespace KaPaxCodeset
