/*
 * Provides Base64 encoding and decoding over char and UTF-16 arrays, MD5 digests as lowercase hex,
 * and wall-clock texts for HTTP headers and logs. Encoding runs the shared EncodeInto loop with
 * one sink per output type. Decoding goes through DecodeUnits, which first counts the non-blank
 * units to size the result, then decodes with a constant table built at compile time. The date
 * functions and the millisecond clock all run under one mutex.
 */
#include "KaNuvHttp/Encode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/MD5.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace Encode_LNS {

// Six-bit value of each byte; -1 for bytes outside the alphabet. "=" stands for zero bits.
struct DecodeTable {
    signed char value[256];
    // Every byte starts at -1, then the 64 alphabet characters get their index. '=' maps to 0, so
    // a padded group decodes like any other and is trimmed afterwards.
    constexpr DecodeTable() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(Alphabet[i])] = static_cast<signed char>(i);
        value[static_cast<unsigned char>('=')] = 0;
    }
};

}  // namespace Encode_LNS

using namespace Encode_LNS;

namespace {

constexpr DecodeTable DecodeValues;

// Branch-free, so that counting the blanks of a long text vectorises.
constexpr bool IsBlank(unsigned char c) { return (c == ' ') | (static_cast<unsigned char>(c - '\t') <= '\r' - '\t'); }

// Calls sink(ch) for each output character.
template <class Sink>
void EncodeInto(const unsigned char* data, int length, Sink&& sink) {
    int i = 0;
    // Each three bytes become four characters: "Man" is 0x4D616E, which splits into the six-bit
    // values 19, 22, 5, 46, that is "TWFu".
    for (; i + 2 < length; i += 3) {
        unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        sink(Alphabet[v >> 18]);
        sink(Alphabet[(v >> 12) & 63]);
        sink(Alphabet[(v >> 6) & 63]);
        sink(Alphabet[v & 63]);
    }
    int rest = length - i;
    // One leftover byte gives two characters and two '=', so "M" is "TQ=="; two leftover bytes
    // give three characters and one '=', so "Ma" is "TWE=".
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

// A null pointer or a non-positive length encodes as empty; more than MaxEncodableBytes throws
// IllegalArgumentError_t.
int CheckedEncodeLength(const unsigned char* data, int length) {
    if (!data || length <= 0) return 0;
    if (length > Encode::MaxEncodableBytes)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Http,
                  KaPaxMsg::Message_t("Encode::Base64Encode: the input is too long to encode",
                                      KaPaxMsg::Severity_t::Warning));
    return length;
}

// Decodes `count` units; only the low 8 bits of a unit are looked at.
template <class Unit>
void DecodeUnits(const Unit* text, size_t count, KaPaxArray::CharArray_t& result) {
    auto byteAt = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t significant = 0;
    // Blanks are counted out first so that the result can be sized once.
    for (size_t i = 0; i < count; ++i) significant += IsBlank(byteAt(i)) ? 0 : 1;
    if (significant == 0) {
        result.SetLength(0);
        return;
    }
    // For example, "TWFu TQ==" has 8 significant characters, which make two groups and room for 6
    // bytes; 7 significant characters would throw.
    if (significant % 4 != 0 || significant > static_cast<size_t>(INT_MAX))
        NUV_THROW(KaPaxMsg::RuntimeException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::Base64InvalidLength)
                      << KaPaxStr::NumToStr(static_cast<unsigned long long>(significant)));

    const int groups = static_cast<int>(significant / 4);
    result.SetLength(groups * 3);
    char* out = result.GetData();
    unsigned char group[4];
    int filled = 0;
    for (size_t i = 0; i < count;) {
        // Long texts (a Base64 argument of megabytes) are mostly whole groups without
        // blanks: four table characters decode at once.
        if (filled == 0 && count - i >= 4) {
            const int a = DecodeValues.value[byteAt(i)], b = DecodeValues.value[byteAt(i + 1)],
                      c = DecodeValues.value[byteAt(i + 2)], d = DecodeValues.value[byteAt(i + 3)];
            if ((a | b | c | d) >= 0) {  // blanks and other characters are -1
                const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
                *out++ = static_cast<char>(v >> 16);
                *out++ = static_cast<char>(v >> 8);
                *out++ = static_cast<char>(v);
                for (int k = 0; k < 4; ++k) group[k] = byteAt(i + static_cast<size_t>(k));
                i += 4;
                continue;
            }
        }
        // Slow path, taken when a blank or invalid character is among the next four or fewer than
        // four are left: one unit at a time.
        const unsigned char c = byteAt(i++);
        if (IsBlank(c)) continue;
        // '=' passes this check, since the table gives it 0.
        if (DecodeValues.value[c] < 0)
            NUV_THROW(KaPaxMsg::RuntimeException_t, Http,
                      KaNuvCore::Messages::Error(KaNuvCore::Messages::Base64InvalidCharacter)
                          << std::string(1, char(c)));
        group[filled++] = c;
        if (filled == 4) {
            unsigned v = unsigned(DecodeValues.value[group[0]]) << 18 | unsigned(DecodeValues.value[group[1]]) << 12 |
                         unsigned(DecodeValues.value[group[2]]) << 6 | unsigned(DecodeValues.value[group[3]]);
            *out++ = static_cast<char>(v >> 16);
            *out++ = static_cast<char>(v >> 8);
            *out++ = static_cast<char>(v);
            filled = 0;
        }
    }
    // Only the final group's padding shortens the result; an inner "=" is zero bits.
    int cut = group[0] == '=' ? 3 : group[2] == '=' ? 2 : group[3] == '=' ? 1 : 0;
    // For "TWFu TQ==", the last group has '=' at index 2, so cut is 2 and 6 - 2 = 4 bytes remain:
    // "Man" followed by "M".
    result.SetLength(groups * 3 - cut);
}

// A function-local static, so it is constructed once, on the first call.
const KaPaxThread::Mutex_t& DateMutex() {
    static const KaPaxThread::Mutex_t mutex;
    return mutex;
}
// Created while the library loads, before any thread can ask for a date.
const KaPaxThread::Mutex_t& dateMutexAtLoad = DateMutex();

// Fixed English names: the texts go on the wire and into logs, whatever the locale.
const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Guards the name-table indexes against out-of-range fields.
bool ValidFields(const struct tm& t) { return t.tm_wday >= 0 && t.tm_wday < 7 && t.tm_mon >= 0 && t.tm_mon < 12; }

}  // namespace

const KaPaxArray::CharArray_t Encode::Base64Encode(const char* text) {
    // A null text encodes as empty; strlen is clamped to INT_MAX before the length check.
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
    // Four characters per started group of three bytes: 4 bytes need (4+2)/3*4 = 8.
    result.SetLength((length + 2) / 3 * 4);
    char* out = result.GetData();
    EncodeInto(data, length, [&out](char c) { *out++ = c; });
}

void Encode::Base64Encode(const unsigned char* data, int length, KaPaxArray::UTF16CharArray_t& result) {
    length = CheckedEncodeLength(data, length);
    // Units are collected first and copied into the UTF-16 array once.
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
    // A null text decodes to an empty result.
    DecodeUnits(text, text ? std::strlen(text) : 0, result);
}

void Encode::Base64Decode(const unsigned short* text, KaPaxArray::CharArray_t& result) {
    DecodeUnits(text, text ? static_cast<size_t>(KaPaxArray::UTF16CharArray_t::Strlen(text)) : 0, result);
}

void Encode::Base64Decode(const unsigned short* text, size_t count, KaPaxArray::CharArray_t& result) {
    // A null text ignores count and gives an empty result.
    DecodeUnits(text, text ? count : 0, result);
}

const KaPaxArray::CharArray_t Encode::MD5Encode(const char* text) {
    return MD5Encode(reinterpret_cast<const unsigned char*>(text),
                     text ? static_cast<int>(std::min(std::strlen(text), static_cast<size_t>(INT_MAX))) : 0);
}

const KaPaxArray::CharArray_t Encode::MD5Encode(const unsigned char* data, int length) {
    static const char hex[] = "0123456789abcdef";
    MD5 md5;
    // Null data or a non-positive length yields the digest of empty input.
    if (data && length > 0) md5.Update(data, static_cast<unsigned int>(length));
    unsigned char digest[16];
    md5.Final(digest);
    char text[32];
    // Each digest byte becomes two lowercase hex digits, high nibble first, so 0xA5 gives "a5";
    // the 32 characters carry no terminator.
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    return KaPaxArray::CharArray_t(text, 32);
}

// Writes the weekday, two-digit day, month name, four-digit year, time and "GMT" into a buffer of
// at least HttpDateBufferBytes. Returns false for a null buffer, a failed conversion, or output
// that does not fit.
bool GetHttpDate(char* buffer) {
    if (!buffer) return false;
    KaPaxThread::MutexLock_t lock(DateMutex());
    time_t now = time(nullptr);
    struct tm t;
    if (!gmtime_r(&now, &t) || !ValidFields(t)) return false;
    int n = std::snprintf(buffer, HttpDateBufferBytes, "%s, %02d %s %04d %02d:%02d:%02d GMT", DayNames[t.tm_wday],
                          t.tm_mday, MonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return n > 0 && n < HttpDateBufferBytes;
}

// Like GetHttpDate, but in local time and without the weekday or zone.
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
    // Nanoseconds are truncated to whole milliseconds, so 999999999 ns adds 999.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace KaNuvHttp
