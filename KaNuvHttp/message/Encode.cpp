#include "KaNuvHttp/Encode.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/MD5.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace Encode_LNS {

// Six-bit value of each character below 256; Special for everything the quick way must
// not decode by itself: "=", white space and characters outside the alphabet.
struct DecodeTable {
    static constexpr unsigned char Special = 0x80;
    unsigned char value[256];
    constexpr DecodeTable() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = Special;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(Alphabet[i])] = static_cast<unsigned char>(i);
    }
};

}  // namespace Encode_LNS

using namespace Encode_LNS;

namespace {

constexpr DecodeTable DecodeValues;

// Six-bit value of one character, Special for anything else. A UTF-16 unit above 0xFF
// is looked up as 0xFF, which is no Base64 character either: the unit itself, never its
// low byte, decides.
template <class Unit>
unsigned Lookup(Unit u) {
    const unsigned c = static_cast<std::make_unsigned_t<Unit>>(u);
    if constexpr (sizeof(Unit) == 1)
        return DecodeValues.value[c];
    else
        return DecodeValues.value[c > 0xFF ? 0xFF : c];
}
static_assert(DecodeValues.value[0xFF] == DecodeTable::Special);

// The 24 bits of the four characters at `text`, with Special set (bit 24 and above are
// then meaningless) when any of them is not a plain Base64 character. No branch: the
// units above 0xFF are found with one test over all four.
template <class Unit>
unsigned QuadBits(const Unit* text) {
    using U = std::make_unsigned_t<Unit>;
    const unsigned c0 = static_cast<U>(text[0]), c1 = static_cast<U>(text[1]), c2 = static_cast<U>(text[2]),
                   c3 = static_cast<U>(text[3]);
    const unsigned a = DecodeValues.value[c0 & 0xFF], b = DecodeValues.value[c1 & 0xFF],
                   c = DecodeValues.value[c2 & 0xFF], d = DecodeValues.value[c3 & 0xFF];
    unsigned special = (a | b | c | d) & DecodeTable::Special;
    if constexpr (sizeof(Unit) > 1) special |= ((c0 | c1 | c2 | c3) > 0xFF) ? DecodeTable::Special : 0;
    return (a << 18 | b << 12 | c << 6 | d) | special << 24;
}
constexpr unsigned QuadSpecial = unsigned(DecodeTable::Special) << 24;

#if defined(__SSE2__)
// Sixteen characters as bytes. A UTF-16 unit above 0xFF saturates to 0xFF or 0x00,
// neither of them a Base64 character, so it is refused as itself, never by its low byte.
inline __m128i LoadSixteen(const char* text) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)); }
inline __m128i LoadSixteen(const unsigned short* text) {
    const auto* p = reinterpret_cast<const __m128i*>(text);
    return _mm_packus_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
}

// The characters in [lo, hi]; bytes above 0x7F compare as negative and so are in no range.
inline __m128i InRange(__m128i c, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

// Decodes sixteen plain Base64 characters (no blank, "=" or foreign character) into twelve
// bytes at `out` and returns true; false, with nothing written, when any is not plain. The
// values come from the five ranges of the alphabet by compares alone, so any x86-64 has it.
template <class Unit>
bool DecodeSixteen(const Unit* text, unsigned char* out) {
    const __m128i c = LoadSixteen(text);
    const __m128i upper = InRange(c, 'A', 'Z'), lower = InRange(c, 'a', 'z'), digit = InRange(c, '0', '9');
    const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    const __m128i plain = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
    if (_mm_movemask_epi8(plain) != 0xFFFF) return false;
    // What each range adds to the character to give its six-bit value.
    __m128i add = _mm_and_si128(upper, _mm_set1_epi8(-'A'));
    add = _mm_or_si128(add, _mm_and_si128(lower, _mm_set1_epi8(26 - 'a')));
    add = _mm_or_si128(add, _mm_and_si128(digit, _mm_set1_epi8(52 - '0')));
    add = _mm_or_si128(add, _mm_and_si128(plus, _mm_set1_epi8(62 - '+')));
    add = _mm_or_si128(add, _mm_and_si128(slash, _mm_set1_epi8(63 - '/')));
    const __m128i v = _mm_add_epi8(c, add);
    // Pairs of values into twelve bits per 16-bit lane, then pairs of those into 24 bits per
    // 32-bit lane: a << 18 | b << 12 | c << 6 | d for each group of four.
    const __m128i pairs =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 6), _mm_srli_epi16(v, 8));
    const __m128i groups =
        _mm_or_si128(_mm_slli_epi32(_mm_and_si128(pairs, _mm_set1_epi32(0xFFFF)), 12), _mm_srli_epi32(pairs, 16));
    alignas(16) std::uint32_t bits[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(bits), groups);
    for (int k = 0; k < 4; ++k) {
        out[3 * k] = static_cast<unsigned char>(bits[k] >> 16);
        out[3 * k + 1] = static_cast<unsigned char>(bits[k] >> 8);
        out[3 * k + 2] = static_cast<unsigned char>(bits[k]);
    }
    return true;
}

// The same with byte shuffles (SSSE3, where the processor has it): the range of each
// character from two tables indexed by its nibbles, and the four values of a group packed
// into three bytes by multiply-adds instead of shifts and byte stores. A long Base64
// argument decodes several times faster. Decodes whole blocks of sixteen plain characters
// while at least `room` bytes of output stay writable for a full sixteen-byte store and
// returns the characters taken; stops, taking nothing of it, at the first block that is not
// plain.
struct NibbleTables {
    // Bit h of invalid[lo] is set when the character 0xh<lo> (h < 8) is no Base64 character.
    unsigned char invalid[16];
    // What a character of each high nibble adds to give its value ("/" corrected apart).
    signed char shift[16];
    constexpr NibbleTables() : invalid{}, shift{} {
        for (int c = 0; c < 128; ++c)
            if (DecodeValues.value[c] == DecodeTable::Special)
                invalid[c & 0x0F] = static_cast<unsigned char>(invalid[c & 0x0F] | (1 << (c >> 4)));
        shift[2] = static_cast<signed char>(62 - '+');
        shift[3] = static_cast<signed char>(52 - '0');
        shift[4] = shift[5] = static_cast<signed char>(0 - 'A');
        shift[6] = shift[7] = static_cast<signed char>(26 - 'a');
    }
};
constexpr NibbleTables Nibbles;

template <class Unit>
__attribute__((target("ssse3"))) size_t DecodeBlocksSsse3(const Unit* text, size_t count, unsigned char* out,
                                                          size_t room) {
    const __m128i invalidLut = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Nibbles.invalid));
    const __m128i shiftLut = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Nibbles.shift));
    const __m128i highBitLut = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0F), zero = _mm_setzero_si128();
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    for (; count - i >= 16 && room >= 16; i += 16, out += 12, room -= 12) {
        const __m128i c = LoadSixteen(text + i);
        const __m128i high = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
        const __m128i low = _mm_and_si128(c, nibble);
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(invalidLut, low), _mm_shuffle_epi8(highBitLut, high));
        // Bytes above 0x7F have a high nibble of 8 or more, whose bit in the table is 0:
        // their sign bit refuses them.
        if ((_mm_movemask_epi8(_mm_cmpeq_epi8(bad, zero)) & ~_mm_movemask_epi8(c) & 0xFFFF) != 0xFFFF) break;
        __m128i shift = _mm_shuffle_epi8(shiftLut, high);
        // "/" shares its high nibble with "+" but lies three below it in the alphabet's order.
        shift = _mm_add_epi8(shift, _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('/')),
                                                  _mm_set1_epi8(static_cast<char>((63 - '/') - (62 - '+')))));
        const __m128i v = _mm_add_epi8(c, shift);
        // a << 6 | b per 16-bit lane, then (a << 6 | b) << 12 | (c << 6 | d) per 32-bit lane.
        const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups, pack));
    }
    return i;
}

bool HasSsse3() {
    // Initialised first, should the first decode run before the library's constructors have.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
#endif

// Branch-free, so that counting the blanks of a long text vectorises. Only the six ASCII
// blanks count, whatever the width of the unit.
template <class Unit>
constexpr bool IsBlank(Unit u) {
    using U = std::make_unsigned_t<Unit>;
    const U c = static_cast<U>(u);
    return (c == U(' ')) | (static_cast<U>(c - U('\t')) <= U('\r' - '\t'));
}

// Calls sink(ch) for each output character.
template <class Sink>
void EncodeInto(const unsigned char* data, int length, Sink&& sink) {
    int i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        sink(Alphabet[v >> 18]);
        sink(Alphabet[(v >> 12) & 63]);
        sink(Alphabet[(v >> 6) & 63]);
        sink(Alphabet[v & 63]);
    }
    int rest = length - i;
    if (rest == 1) {
        unsigned v = unsigned(data[i]) << 16;
        sink(Alphabet[v >> 18]);
        sink(Alphabet[(v >> 12) & 63]);
        sink('=');
        sink('=');
    } else if (rest == 2) {
        unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8;
        sink(Alphabet[v >> 18]);
        sink(Alphabet[(v >> 12) & 63]);
        sink(Alphabet[(v >> 6) & 63]);
        sink('=');
    }
}

int CheckedEncodeLength(const unsigned char* data, int length) {
    if (!data || length <= 0) return 0;
    if (length > Encode::MaxEncodableBytes)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Http,
                  KaPaxMsg::Message_t("Encode::Base64Encode: the input is too long to encode",
                                      KaPaxMsg::Severity_t::Warning));
    return length;
}

// The character that a decode error names: the byte itself for 8-bit text, the UTF-8
// form of the character (a surrogate pair taken whole) for UTF-16 text.
std::string Offending(const char* text, size_t at, size_t) { return std::string(1, text[at]); }
std::string Offending(const unsigned short* text, size_t at, size_t count) {
    const bool pair =
        text[at] >= 0xD800 && text[at] <= 0xDBFF && at + 1 < count && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF;
    return KaPaxStr::Utf16ToUtf8(text + at, pair ? 2 : 1);
}

// Units that are not blanks. Counted per chunk in 16 bits, so that the loop vectorises
// over whole registers of units instead of widening each unit to a 64-bit count.
template <class Unit>
size_t CountSignificant(const Unit* text, size_t count) {
    constexpr size_t ChunkUnits = 1 << 15;
    size_t blanks = 0;
    for (size_t at = 0; at < count; at += ChunkUnits) {
        const size_t end = std::min(count, at + ChunkUnits);
        unsigned short chunk = 0;
        for (size_t i = at; i < end; ++i) chunk = static_cast<unsigned short>(chunk + IsBlank(text[i]));
        blanks += chunk;
    }
    return count - blanks;
}

// Decodes `count` units. The blanks are counted first so that a wrong length is refused
// before any character is judged and before `result` changes.
template <class Unit>
void DecodeUnits(const Unit* text, size_t count, KaPaxArray::CharArray_t& result) {
    const size_t significant = CountSignificant(text, count);
    if (significant == 0) {
        result.SetLength(0);
        return;
    }
    if (significant % 4 != 0 || significant > static_cast<size_t>(INT_MAX))
        NUV_THROW(KaPaxMsg::RuntimeException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::Base64InvalidLength)
                      << KaPaxStr::NumToStr(static_cast<unsigned long long>(significant)));

    const int groups = static_cast<int>(significant / 4);
    result.SetLength(groups * 3);
    unsigned char* out = reinterpret_cast<unsigned char*>(result.GetData());
    unsigned value = 0;  // bits of the group being gathered
    int filled = 0;      // its characters so far
    int pads = 0;        // which of its characters were "=" (bit k for character k)
    int cut = 0;         // bytes the last whole group's padding removes
    size_t i = 0;
    for (;;) {
        // Long texts (a Base64 argument of megabytes) are mostly whole groups without
        // blanks or padding: four characters at a time, one test for all four.
        if (filled == 0) {
#if defined(__SSE2__)
            if (HasSsse3()) {
                const unsigned char* start = reinterpret_cast<unsigned char*>(result.GetData());
                const size_t room = static_cast<size_t>(groups) * 3 - static_cast<size_t>(out - start);
                const size_t taken = DecodeBlocksSsse3(text + i, count - i, out, room);
                if (taken > 0) {
                    i += taken;
                    out += taken / 4 * 3;
                    cut = 0;
                }
            }
            for (; count - i >= 16 && DecodeSixteen(text + i, out); i += 16) {
                out += 12;
                cut = 0;
            }
#endif
            for (; count - i >= 4; i += 4) {
                const unsigned v = QuadBits(text + i);
                if (v & QuadSpecial) break;
                out[0] = static_cast<unsigned char>(v >> 16);
                out[1] = static_cast<unsigned char>(v >> 8);
                out[2] = static_cast<unsigned char>(v);
                out += 3;
                cut = 0;
            }
        }
        if (i == count) break;
        const Unit u = text[i++];
        if (IsBlank(u)) continue;
        unsigned bits = Lookup(u);
        if (bits & DecodeTable::Special) {
            if (u != '=')
                NUV_THROW(KaPaxMsg::RuntimeException_t, Http,
                          KaNuvCore::Messages::Error(KaNuvCore::Messages::Base64InvalidCharacter)
                              << Offending(text, i - 1, count));
            bits = 0;  // an "=" is zero bits; only the last group's padding shortens the result
            pads |= 1 << filled;
        }
        value = value << 6 | bits;
        if (++filled == 4) {
            out[0] = static_cast<unsigned char>(value >> 16);
            out[1] = static_cast<unsigned char>(value >> 8);
            out[2] = static_cast<unsigned char>(value);
            out += 3;
            cut = (pads & 1) ? 3 : (pads & 4) ? 2 : (pads & 8) ? 1 : 0;
            value = 0;
            filled = 0;
            pads = 0;
        }
    }
    result.SetLength(groups * 3 - cut);
}

const KaPaxThread::Mutex_t& DateMutex() {
    static const KaPaxThread::Mutex_t mutex;
    return mutex;
}
// Created while the library loads, before any thread can ask for a date.
const KaPaxThread::Mutex_t& dateMutexAtLoad = DateMutex();

// Fixed English names: the texts go on the wire and into logs, whatever the locale.
const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool ValidFields(const struct tm& t) { return t.tm_wday >= 0 && t.tm_wday < 7 && t.tm_mon >= 0 && t.tm_mon < 12; }

}  // namespace

const KaPaxArray::CharArray_t Encode::Base64Encode(const char* text) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(text),
                        text ? static_cast<int>(std::min(std::strlen(text), static_cast<size_t>(INT_MAX))) : 0);
}

const KaPaxArray::CharArray_t Encode::Base64Encode(const unsigned char* data, int length) {
    KaPaxArray::CharArray_t result;
    Base64Encode(data, length, result);
    return result;
}

void Encode::Base64Encode(const unsigned char* data, int length, KaPaxArray::CharArray_t& result) {
    length = CheckedEncodeLength(data, length);
    result.SetLength((length + 2) / 3 * 4);
    char* out = result.GetData();
    EncodeInto(data, length, [&out](char c) { *out++ = c; });
}

void Encode::Base64Encode(const unsigned char* data, int length, KaPaxArray::UTF16CharArray_t& result) {
    length = CheckedEncodeLength(data, length);
    std::vector<unsigned short> units;
    units.reserve(static_cast<size_t>((length + 2) / 3 * 4));
    EncodeInto(data, length, [&units](char c) { units.push_back(static_cast<unsigned short>(c)); });
    result = KaPaxArray::UTF16CharArray_t(units.data(), static_cast<int>(units.size()));
}

const KaPaxArray::CharArray_t Encode::Base64Decode(const char* text) {
    KaPaxArray::CharArray_t result;
    Base64Decode(text, result);
    return result;
}

void Encode::Base64Decode(const char* text, KaPaxArray::CharArray_t& result) {
    DecodeUnits(text, text ? std::strlen(text) : 0, result);
}

void Encode::Base64Decode(const unsigned short* text, KaPaxArray::CharArray_t& result) {
    DecodeUnits(text, text ? static_cast<size_t>(KaPaxArray::UTF16CharArray_t::Strlen(text)) : 0, result);
}

void Encode::Base64Decode(const unsigned short* text, size_t count, KaPaxArray::CharArray_t& result) {
    DecodeUnits(text, text ? count : 0, result);
}

void Encode::Base64Decode(const char* text, size_t count, KaPaxArray::CharArray_t& result) {
    DecodeUnits(text, text ? count : 0, result);
}

const KaPaxArray::CharArray_t Encode::MD5Encode(const char* text) {
    return MD5Encode(reinterpret_cast<const unsigned char*>(text),
                     text ? static_cast<int>(std::min(std::strlen(text), static_cast<size_t>(INT_MAX))) : 0);
}

const KaPaxArray::CharArray_t Encode::MD5Encode(const unsigned char* data, int length) {
    static const char hex[] = "0123456789abcdef";
    MD5 md5;
    if (data && length > 0) md5.Update(data, static_cast<unsigned int>(length));
    unsigned char digest[16];
    md5.Final(digest);
    char text[32];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    return KaPaxArray::CharArray_t(text, 32);
}

bool GetHttpDate(char* buffer) {
    if (!buffer) return false;
    // Every message of a second carries the same text: each thread formats it once a second.
    thread_local time_t cachedSecond = -1;
    thread_local char cached[HttpDateBufferBytes];
    const time_t now = time(nullptr);
    if (now != cachedSecond) {
        KaPaxThread::MutexLock_t lock(DateMutex());
        struct tm t;
        if (!gmtime_r(&now, &t) || !ValidFields(t)) return false;
        int n = std::snprintf(cached, HttpDateBufferBytes, "%s, %02d %s %04d %02d:%02d:%02d GMT", DayNames[t.tm_wday],
                              t.tm_mday, MonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        if (n <= 0 || n >= HttpDateBufferBytes) return false;
        cachedSecond = now;
    }
    std::memcpy(buffer, cached, HttpDateBufferBytes);
    return true;
}

bool GetLocalDateTime(char* buffer) {
    if (!buffer) return false;
    KaPaxThread::MutexLock_t lock(DateMutex());
    time_t now = time(nullptr);
    struct tm t;
    if (!localtime_r(&now, &t) || !ValidFields(t)) return false;
    int n = std::snprintf(buffer, HttpDateBufferBytes, "%02d %s %04d %02d:%02d:%02d", t.tm_mday, MonthNames[t.tm_mon],
                          t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return n > 0 && n < HttpDateBufferBytes;
}

long long GetCurrentTimeMillis() {
    KaPaxThread::MutexLock_t lock(DateMutex());
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace KaNuvHttp
