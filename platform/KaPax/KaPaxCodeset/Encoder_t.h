// Stateful conversion of UTF-16 text to the bytes of a codeset. A surrogate pair
// split between two calls is completed by the second; characters the codeset
// cannot represent, and unpaired surrogates, give '?'.
#pragma once
#include <iconv.h>
#include <string>
#include "KaPaxCodeset/Codeset_t.h"

namespace KaPaxCodeset {

class Encoder_t {
public:
    explicit Encoder_t(const Codeset_t& codeset);
    ~Encoder_t();
    Encoder_t(const Encoder_t&) = delete;
    Encoder_t& operator=(const Encoder_t&) = delete;

    // Appends the bytes of the text to `out`.
    void Encode(const unsigned short* text, int length, std::string& out);
    // Appends what ends the text: a pending lone surrogate as '?', and the return to
    // the initial shift state for codesets that have one.
    void Finish(std::string& out);
    const Codeset_t& GetCodeset() const noexcept { return codeset_; }

private:
    void Substitute(std::string& out);
    void EncodeUtf8(const unsigned short* text, size_t units, std::string& out);

    static iconv_t NoConverter() noexcept { return reinterpret_cast<iconv_t>(-1); }

    Codeset_t codeset_;
    iconv_t cd_ = NoConverter();  // none for UTF-8
    unsigned short pendingHigh_ = 0;
};

}  // namespace KaPaxCodeset
