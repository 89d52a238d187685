/*
 * Compares and lower-cases ASCII text without regard to case, reads decimal and hexadecimal
 * numbers leniently with saturation, and recognises literal IPv4 or IPv6 addresses through
 * inet_pton. Fold changes only 'A' to 'Z', so UTF-8 and other non-ASCII bytes pass through
 * unchanged.
 */
#include "KaNuvHttp/AddressText.h"
#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>

namespace KaNuvHttp {

namespace {
unsigned char Fold(char c) noexcept {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
}  // namespace

// Folded bytes compare as unsigned, so a byte of 0x80 or above sorts after every ASCII letter.
// When one text is a prefix of the other, the shorter sorts first, e.g. "ab" before "ABC".
int AddressText::CompareNoCase(std::string_view a, std::string_view b) noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = Fold(a[i]), cb = Fold(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool AddressText::EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    // Texts of different sizes are told apart before any byte is folded.
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::string AddressText::ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(Fold(c));
    return out;
}

int AddressText::ToInt(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // After space and the controls from tab to carriage return comes an optional sign.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping to INT_MAX + 1 keeps the sum from overflowing. It lets "-2147483648" give
        // INT_MIN, while "2147483648" or more gives INT_MAX. The first non-digit ends the number,
        // and text with no digits gives 0.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool AddressText::ParseDigits(std::string_view text, int base, long& value, long limit) noexcept {
    if (text.empty()) return false;
    long v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Once above limit the value stays at limit + 1 instead of wrapping. Any other character,
        // including a letter in base 10, refuses the whole text.
        if (v <= limit) v = v * base + d;
        if (v > limit) v = limit + 1;
    }
    value = v;
    return true;
}

bool AddressText::IsLiteralAddress(std::string_view text) {
    // The NUL check keeps c_str() from cutting the text short. Text of INET6_ADDRSTRLEN characters
    // or more is too long for either form.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
    std::string s(text);
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buffer) == 1 || inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

}  // namespace KaNuvHttp
