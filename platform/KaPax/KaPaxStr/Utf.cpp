#include "KaPaxStr/Utf.h"

namespace KaPaxStr {

namespace {
// Writes the UTF-8 form of `c` at `o` and returns the end.
char* PutUtf8(char* o, char32_t c) {
    if (c < 0x80) {
        *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
}

// Length of the sequence a lead byte starts, 0 for a byte that starts none.
int SequenceLength(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The second byte's range depends on the lead byte: it is what excludes overlong forms,
// surrogates and code points past U+10FFFF.
bool SecondByteFits(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return (b & 0xC0) == 0x80;
    }
}

// How the sequence at `p` reads: its length when it is complete and well-formed, 0 when its
// first byte is to be replaced, -1 when it is a well-formed start that the next bytes may
// still complete.
int ReadSequence(const unsigned char* p, size_t available) {
    const unsigned char lead = *p;
    if (lead < 0x80) return 1;
    const int n = SequenceLength(lead);
    bool fits = n > 0 && (available < 2 || SecondByteFits(lead, p[1]));
    for (int k = 2; fits && k < n && static_cast<size_t>(k) < available; ++k) fits = (p[k] & 0xC0) == 0x80;
    if (!fits) return 0;
    return available < static_cast<size_t>(n) ? -1 : n;
}

}  // namespace

size_t AppendUtf8AsUtf16(const char* data, size_t length, std::u16string& out, size_t* replaced) {
    const size_t first = out.size();
    out.resize(first + length);  // never more units than bytes
    char16_t* o = out.data() + first;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + length;
    while (p < end) {
        const size_t ascii = WidenAsciiRun(p, static_cast<size_t>(end - p), o);
        o += ascii;
        p += ascii;
        if (p == end) break;
        const int n = ReadSequence(p, static_cast<size_t>(end - p));
        if (n < 0) break;  // may complete with the next bytes
        if (n == 0) {
            *o++ = 0xFFFD;
            ++p;
            if (replaced) ++*replaced;
            continue;
        }
        if (n == 1) {
            *o++ = *p++;
            continue;
        }
        char32_t c = *p & (0x7F >> n);
        for (int k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3Fu);
        p += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(c);
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(data));
}

size_t WellFormedUtf8Length(const char* data, size_t length) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = begin + length;
    const unsigned char* p = begin;
    while (p < end) {
        p += AsciiRunLength(p, static_cast<size_t>(end - p));
        if (p == end) break;
        // Accented letters, the usual guests in mostly ASCII text, are checked on the spot.
        if (*p >= 0xC2 && *p <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            p += 2;
            continue;
        }
        const int n = ReadSequence(p, static_cast<size_t>(end - p));
        if (n <= 0) break;
        p += n;
    }
    return static_cast<size_t>(p - begin);
}

size_t AppendUtf8Repaired(const char* data, size_t length, std::string& out, size_t* replaced) {
    size_t at = 0;
    for (;;) {
        const size_t good = WellFormedUtf8Length(data + at, length - at);
        out.append(data + at, good);
        at += good;
        if (at == length || ReadSequence(reinterpret_cast<const unsigned char*>(data + at), length - at) < 0) break;
        out.append("\xEF\xBF\xBD");
        ++at;
        if (replaced) ++*replaced;
    }
    return at;
}

std::string Utf16ToUtf8(const unsigned short* text, int length) {
    std::string out;
    if (!text || length <= 0) return out;
    // Three bytes a unit at most (a pair of units makes four); the room is cut to size at the end.
    out.resize(3 * static_cast<size_t>(length));
    char* o = out.data();
    for (int i = 0; i < length; ++i) {
        // Most text is ASCII: whole blocks of it are narrowed at once.
        const size_t ascii = NarrowAsciiRun(text + i, static_cast<size_t>(length - i), o);
        o += ascii;
        i += static_cast<int>(ascii);
        if (i == length) break;
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        o = PutUtf8(o, c);
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    return Utf16ToUtf8(reinterpret_cast<const unsigned short*>(text.data()), static_cast<int>(text.size()));
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + static_cast<size_t>(k) >= n) {
                ok = false;
                break;
            }
            unsigned char cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace KaPaxStr
