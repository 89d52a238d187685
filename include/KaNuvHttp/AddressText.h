// Text helpers shared by the address classes: case-insensitive comparison in
// the order configuration tables use, bounded number parsing and the test for
// a literal IP address.
#pragma once
#include <string>
#include <string_view>

namespace KaNuvHttp {

class AddressText {
public:
    // ASCII letters folded to lower case, then unsigned bytes; a prefix comes first.
    static int CompareNoCase(std::string_view a, std::string_view b) noexcept;
    static bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
    static std::string ToLower(std::string_view text);

    // The order of configuration tables: texts differing only in case are one key.
    struct LessNoCase {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return CompareNoCase(a, b) < 0; }
    };

    // The leading decimal number as atoi reads it (blanks, sign, digits), but
    // saturated to the int range instead of overflowing; 0 when there is none.
    static int ToInt(std::string_view text) noexcept;

    // Largest value ParseDigits tells apart by default: above any IPv4 or IPv6 segment,
    // so that longer digit runs saturate instead of overflowing.
    static constexpr long MaxDigitsValue = 0xFFFFF;

    // A whole text of digits of `base` (10 or 16); false for an empty text or any
    // other character. Values beyond `limit` saturate at limit + 1.
    static bool ParseDigits(std::string_view text, int base, long& value, long limit = MaxDigitsValue) noexcept;

    // A numeric IPv4 or IPv6 address without port, brackets or pattern characters.
    static bool IsLiteralAddress(std::string_view text);
};

}  // namespace KaNuvHttp
