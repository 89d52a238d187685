// UTF-8 / UTF-16 conversions shared by the string and array types.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KaPaxStr {

// Invalid sequences become U+FFFD; unpaired surrogates likewise.
std::string Utf16ToUtf8(const unsigned short* text, int length);
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Strict streaming form for decoders: appends the UTF-16 form of `data` to `out` and returns
// the bytes used. Only well-formed UTF-8 is decoded (no overlong forms, surrogates or code
// points past U+10FFFF); each byte that cannot start or continue one gives U+FFFD, as
// iconv's skipping would. Fewer bytes than `length` are used only when the input ends
// inside a sequence that the next bytes may still complete. Each U+FFFD put in place of a
// byte adds one to `*replaced` when it is given.
size_t AppendUtf8AsUtf16(const char* data, size_t length, std::u16string& out, size_t* replaced = nullptr);

// The same reading with UTF-8 out: appends the well-formed sequences of `data` unchanged and
// the UTF-8 form of U+FFFD for each byte that AppendUtf8AsUtf16 replaces, so that the result
// is the UTF-8 form of what AppendUtf8AsUtf16 gives. Returns the bytes used, and counts the
// replacements, on the same terms.
size_t AppendUtf8Repaired(const char* data, size_t length, std::string& out, size_t* replaced = nullptr);

// The bytes of the longest start of `data` made of complete well-formed UTF-8 sequences.
size_t WellFormedUtf8Length(const char* data, size_t length);

// The length of the run of ASCII bytes that `p` starts with.
inline size_t AsciiRunLength(const unsigned char* p, size_t length) {
    size_t done = 0;
#if defined(__SSE2__)
    while (length - done >= 16) {
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
        if (high != 0) return done + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
        done += 16;
    }
#endif
    while (done < length && p[done] < 0x80) ++done;
    return done;
}

// Widens the run of ASCII bytes that `p` starts with, a vector register at a time, and
// returns its length in whole blocks (the tail of the run is left to the caller's byte
// loop). Text and markup are mostly ASCII, which makes this the hot path of every UTF-8
// decoding.
template <class Unit>
size_t WidenAsciiRun(const unsigned char* p, size_t length, Unit* out) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    size_t done = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (length - done >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
        if (_mm_movemask_epi8(bytes) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 8), _mm_unpackhi_epi8(bytes, zero));
        done += 16;
    }
#endif
    constexpr uint64_t HighBits = 0x8080808080808080ull;
    while (length - done >= sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p + done, sizeof word);
        if (word & HighBits) break;
        for (size_t k = 0; k < sizeof word; ++k) out[done + k] = p[done + k];
        done += sizeof word;
    }
    return done;
}

// The reverse: narrows the run of ASCII UTF-16 units that `p` starts with to bytes and
// returns its length in whole blocks.
template <class Unit>
size_t NarrowAsciiRun(const Unit* p, size_t length, char* out) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    size_t done = 0;
#if defined(__SSE2__)
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (length - done >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 8));
        const __m128i high = _mm_and_si128(_mm_or_si128(a, b), nonAscii);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_packus_epi16(a, b));
        done += 16;
    }
#endif
    constexpr uint64_t HighBits = 0xFF80FF80FF80FF80ull;
    while (length - done >= 4) {
        uint64_t units;
        std::memcpy(&units, p + done, sizeof units);
        if (units & HighBits) break;
        for (size_t k = 0; k < 4; ++k) out[done + k] = static_cast<char>(p[done + k]);
        done += 4;
    }
    return done;
}

}  // namespace KaPaxStr
