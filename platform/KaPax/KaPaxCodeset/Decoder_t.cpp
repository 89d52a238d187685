#include "KaPaxCodeset/Decoder_t.h"
#include <algorithm>
#include <cerrno>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"

namespace KaPaxCodeset {

namespace {
constexpr char16_t Replacement = 0xFFFD;
constexpr int ChunkUnits = 2048;
}  // namespace

Decoder_t::Decoder_t(const Codeset_t& codeset) : codeset_(codeset) {
    cd_ = ::iconv_open(Codeset_t::NativeUTF16Name(), codeset_.GetSystemName());
    if (cd_ == reinterpret_cast<iconv_t>(-1))
        throw UnsupportedEncodingException_t("Decoder: cannot open the converter");
}

Decoder_t::~Decoder_t() { ::iconv_close(cd_); }

void Decoder_t::Decode(const char* data, int length, std::u16string& out, bool endOfInput) {
    std::string joined;
    const char* p = data;
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    if (!pending_.empty()) {
        joined = pending_;
        joined.append(data, left);
        pending_.clear();
        p = joined.data();
        left = joined.size();
    }
    const size_t firstOut = out.size();
    char16_t chunk[ChunkUnits];
    while (left > 0) {
        char* in = const_cast<char*>(p);
        char* o = reinterpret_cast<char*>(chunk);
        size_t room = sizeof chunk;
        const size_t rc = ::iconv(cd_, &in, &left, &o, &room);
        const int err = errno;
        out.append(chunk, static_cast<size_t>(o - reinterpret_cast<char*>(chunk)) / 2);
        p = in;
        if (rc != static_cast<size_t>(-1)) continue;
        if (err == E2BIG) continue;
        if (err == EINVAL) {
            // An incomplete sequence at the end.
            if (endOfInput) {
                out.push_back(Replacement);
                left = 0;
            } else {
                pending_.assign(p, left);
                left = 0;
            }
            break;
        }
        // EILSEQ, or anything else: one unit of the codeset is unreadable.
        out.push_back(Replacement);
        const size_t skip = std::min<size_t>(left, static_cast<size_t>(codeset_.GetUnitSize()));
        p += skip;
        left -= skip;
    }
    if (endOfInput) {
        char* o = reinterpret_cast<char*>(chunk);
        size_t room = sizeof chunk;
        ::iconv(cd_, nullptr, nullptr, &o, &room);
        out.append(chunk, static_cast<size_t>(o - reinterpret_cast<char*>(chunk)) / 2);
    }
    if (atStart_ && out.size() > firstOut) {
        atStart_ = false;
        if (codeset_.IsUTF8() && out[firstOut] == 0xFEFF) out.erase(firstOut, 1);
    }
}

}  // namespace KaPaxCodeset
