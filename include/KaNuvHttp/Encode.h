// Base64 and MD5 for HTTP authentication, checksums and binary payloads, and the
// clock texts that HTTP headers and the reverse-channel code carry.
#pragma once
#include <climits>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvHttp {

class Encode {
public:
    // Longest input that Base64Encode takes: its encoding must still fit in an
    // int-sized array. A longer one is refused with KaPaxMsg::IllegalArgumentError_t.
    static constexpr int MaxEncodableBytes = INT_MAX / 4 * 3;

    Encode() = delete;

    // Standard alphabet, "=" padding, no line breaks. A null text counts as no bytes.
    static const KaPaxArray::CharArray_t Base64Encode(const char* text);
    static const KaPaxArray::CharArray_t Base64Encode(const unsigned char* data, int length);
    static void Base64Encode(const unsigned char* data, int length, KaPaxArray::CharArray_t& result);
    static void Base64Encode(const unsigned char* data, int length, KaPaxArray::UTF16CharArray_t& result);

    // White space is dropped first; an "=" counts as zero bits and only the last group's
    // padding shortens the result. Throws KaPaxMsg::RuntimeException_t (messages 34, 35).
    // A UTF-16 unit is taken whole: a character above 0x7F is outside the alphabet, as a
    // byte above 0x7F is, and message 34 names it in UTF-8.
    static const KaPaxArray::CharArray_t Base64Decode(const char* text);
    static void Base64Decode(const char* text, KaPaxArray::CharArray_t& result);
    static void Base64Decode(const unsigned short* text, KaPaxArray::CharArray_t& result);
    // The same over `count` units whose length the caller knows (no terminator is looked for).
    static void Base64Decode(const unsigned short* text, size_t count, KaPaxArray::CharArray_t& result);
    static void Base64Decode(const char* text, size_t count, KaPaxArray::CharArray_t& result);

    // The digest as 32 lower-case hexadecimal characters. A null text counts as no bytes.
    static const KaPaxArray::CharArray_t MD5Encode(const char* text);
    static const KaPaxArray::CharArray_t MD5Encode(const unsigned char* data, int length);
};

// Size of the buffers that GetHttpDate and GetLocalDateTime fill.
constexpr int HttpDateBufferBytes = 40;

// Now in UTC as "Sun, 06 Nov 1994 08:49:37 GMT" (English names whatever the locale);
// `buffer` holds HttpDateBufferBytes bytes. False when the text does not fit.
bool GetHttpDate(char* buffer);
// Now in local time as "06 Nov 1994 08:49:37"; same buffer and result rule.
bool GetLocalDateTime(char* buffer);
// Milliseconds since 1970-01-01 00:00 UTC.
long long GetCurrentTimeMillis();

}  // namespace KaNuvHttp
