/*
 * Turns UTF-16 text into the bytes of a codeset over any number of calls, then Finish ends the
 * stream. UTF-8 is built by hand in EncodeUtf8, while every other codeset goes through the iconv
 * converter acquired in the constructor. A high surrogate at the end of a call is held in
 * pendingHigh_ so that it can pair with the first unit of the next call. Finish must come last: it
 * turns a held surrogate into the substitute and returns a stateful codeset to its initial shift
 * state.
 */
#include "KaPaxCodeset/Encoder_t.h"
#include <cerrno>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"

namespace KaPaxCodeset {

namespace {
constexpr int ChunkBytes = 4096;

bool IsHigh(unsigned short u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned short u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Takes only c >= 0x80, since ASCII is written directly by the callers. Example: U+00E9 gives
// 0xC0|3 = C3, then 0x80|0x29 = A9.
void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}
}  // namespace

Encoder_t::Encoder_t(const Codeset_t& codeset) : codeset_(codeset) {
    if (codeset_.IsUTF8()) return;  // encoded without iconv
    cd_ = codeset_.AcquireConverter(true);
    if (cd_ == NoConverter()) throw UnsupportedEncodingException_t("Encoder: cannot open the converter");
}

Encoder_t::~Encoder_t() { codeset_.ReleaseConverter(cd_, true); }

// UTF-8 is by far the most common codeset of what is written, and iconv's generic path costs
// several times more per character: the same bytes are made here, '?' for every unpaired
// surrogate as through iconv.
void Encoder_t::EncodeUtf8(const unsigned short* text, size_t units, std::string& out) {
    size_t i = 0;
    // Encode calls this only with units > 0, so text[0] exists here.
    if (pendingHigh_) {
        const unsigned short high = pendingHigh_;
        pendingHigh_ = 0;
        if (IsLow(text[0])) {
            // Example: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = U+1F600, written as F0 9F
            // 98 80.
            AppendUtf8(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (text[0] - 0xDC00), out);
            i = 1;
        } else {
            out.push_back('?');
        }
    }
    for (; i < units; ++i) {
        const unsigned short u = text[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (IsHigh(u)) {
            if (i + 1 == units) {
                // The other half of the pair comes with the next call.
                pendingHigh_ = u;
                return;
            }
            // A high surrogate followed by anything but a low one gives '?', and that next unit is
            // then encoded on its own in the next round.
            if (IsLow(text[i + 1])) {
                AppendUtf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
                ++i;
            } else {
                out.push_back('?');
            }
        } else if (IsLow(u)) {
            out.push_back('?');
        } else {
            AppendUtf8(u, out);
        }
    }
}

// Writes '?' in the target codeset by passing one UTF-16 unit through the same converter, so a
// stateful codeset keeps its shift state.
void Encoder_t::Substitute(std::string& out) {
    if (codeset_.IsUTF8()) {
        out.push_back('?');
        return;
    }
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
    if (codeset_.IsUTF8()) return EncodeUtf8(text, static_cast<size_t>(length), out);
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
        // iconv counts bytes, so units are doubled here and halved after the call.
        size_t left = units * 2;
        char* o = chunk;
        size_t room = sizeof chunk;
        const size_t rc = ::iconv(cd_, &in, &left, &o, &room);
        const int err = errno;
        out.append(chunk, static_cast<size_t>(o - chunk));
        p = reinterpret_cast<const unsigned short*>(in);
        units = left / 2;
        if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
        // EINVAL with a lone high surrogate as the last unit only means its pair is still to come.
        if (err == EINVAL && units == 1 && IsHigh(p[0])) {
            // The other half of the pair comes with the next call.
            pendingHigh_ = p[0];
            return;
        }
        Substitute(out);
        // An unconvertible pair is skipped whole, so that it yields a single substitute.
        const size_t skip = units >= 2 && IsHigh(p[0]) && IsLow(p[1]) ? 2 : 1;
        p += skip;
        // The subtraction is clamped so that units never wraps below zero.
        units -= skip < units ? skip : units;
    }
}

// A held high surrogate has no pair any more, so it becomes the substitute before the shift state
// is reset.
void Encoder_t::Finish(std::string& out) {
    if (pendingHigh_) {
        pendingHigh_ = 0;
        Substitute(out);
    }
    if (codeset_.IsUTF8()) return;
    char chunk[64];
    char* o = chunk;
    size_t room = sizeof chunk;
    ::iconv(cd_, nullptr, nullptr, &o, &room);
    out.append(chunk, static_cast<size_t>(o - chunk));
}

}  // namespace KaPaxCodeset
