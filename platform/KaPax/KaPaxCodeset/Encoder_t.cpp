#include "KaPaxCodeset/Encoder_t.h"
#include <cerrno>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"

namespace KaPaxCodeset {

namespace {
constexpr int ChunkBytes = 4096;

bool IsHigh(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned short u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

Encoder_t::Encoder_t(const Codeset_t& codeset) : codeset_(codeset) {
    cd_ = ::iconv_open(codeset_.GetSystemName(), Codeset_t::NativeUTF16Name());
    if (cd_ == reinterpret_cast<iconv_t>(-1))
        throw UnsupportedEncodingException_t("Encoder: cannot open the converter");
}

Encoder_t::~Encoder_t() { ::iconv_close(cd_); }

void Encoder_t::Substitute(std::string& out) {
    unsigned short q = '?';
    char* in = reinterpret_cast<char*>(&q);
    size_t left = sizeof q;
    char chunk[16];
    char* o = chunk;
    size_t room = sizeof chunk;
    // A codeset without '?' gets nothing in place of the character.
    ::iconv(cd_, &in, &left, &o, &room);
    out.append(chunk, static_cast<size_t>(o - chunk));
}

void Encoder_t::Encode(const unsigned short* text, int length, std::string& out) {
    if (length <= 0) return;
    std::u16string joined;
    const unsigned short* p = text;
    size_t units = static_cast<size_t>(length);
    if (pendingHigh_) {
        joined.push_back(static_cast<char16_t>(pendingHigh_));
        joined.append(reinterpret_cast<const char16_t*>(text), units);
        pendingHigh_ = 0;
        p = reinterpret_cast<const unsigned short*>(joined.data());
        units = joined.size();
    }
    char chunk[ChunkBytes];
    while (units > 0) {
        char* in = reinterpret_cast<char*>(const_cast<unsigned short*>(p));
        size_t left = units * 2;
        char* o = chunk;
        size_t room = sizeof chunk;
        const size_t rc = ::iconv(cd_, &in, &left, &o, &room);
        const int err = errno;
        out.append(chunk, static_cast<size_t>(o - chunk));
        p = reinterpret_cast<const unsigned short*>(in);
        units = left / 2;
        if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
        if (err == EINVAL && units == 1 && IsHigh(p[0])) {
            // The other half of the pair comes with the next call.
            pendingHigh_ = p[0];
            return;
        }
        Substitute(out);
        const size_t skip = units >= 2 && IsHigh(p[0]) && IsLow(p[1]) ? 2 : 1;
        p += skip;
        units -= skip < units ? skip : units;
    }
}

void Encoder_t::Finish(std::string& out) {
    if (pendingHigh_) {
        pendingHigh_ = 0;
        Substitute(out);
    }
    char chunk[64];
    char* o = chunk;
    size_t room = sizeof chunk;
    ::iconv(cd_, nullptr, nullptr, &o, &room);
    out.append(chunk, static_cast<size_t>(o - chunk));
}

}  // namespace KaPaxCodeset
