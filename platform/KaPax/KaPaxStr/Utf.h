// UTF-8 / UTF-16 conversions shared by the string and array types.
#pragma once
#include <string>
#include <string_view>

namespace KaPaxStr {

// Invalid sequences become U+FFFD; unpaired surrogates likewise.
std::string Utf16ToUtf8(const unsigned short* text, int length);
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace KaPaxStr
