/*
 * Converts between the typed arguments' values and their decimal texts. The floating readers trim
 * XML white space and split the text in Parse into a sign, a special value and a plain
 * digits-and-exponent string. Only that string reaches strtod or strtof, so no separator depends
 * on the locale. The writer uses to_chars, which ignores the locale too, and the integer readers
 * hand the text straight to strtoll and strtoull.
 */
#include "KaNuvSoap/SOAPArgNumberText.h"
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvSoap::SOAPArgNumberText {

namespace {

enum class Special { None, Infinite, NotANumber };

struct Decimal {
    bool negative = false;
    Special special = Special::None;
    // Digits and a decimal exponent ("125e-1"), without a decimal point, so that the C
    // library reads it the same in every locale.
    std::string text = "0";
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// For example, "-12.5e3" gives negative true and text "125e2": the fraction's one digit lowers the
// exponent by one, so the value survives without a separator.
Decimal Parse(std::string_view s) {
    Decimal d;
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        d.negative = s[0] == '-';
        i = 1;
    }
    const std::string_view rest = s.substr(i);
    // Tested after the sign, so "-INF" reads as negative infinity; anything after the three
    // letters is ignored.
    if (rest.starts_with("INF")) {
        d.special = Special::Infinite;
        return d;
    }
    if (rest.starts_with("NaN")) {
        d.special = Special::NotANumber;
        return d;
    }
    const size_t intStart = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    const std::string_view integer = s.substr(intStart, i - intStart);
    std::string_view fraction;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        const size_t fracStart = ++i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        fraction = s.substr(fracStart, i - fracStart);
        // With no digits before or after the separator, the default text "0" is returned, so "."
        // reads as 0.
        if (fraction.empty() && integer.empty()) return d;
    } else if (integer.empty()) {
        return d;
    }
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) negativeExponent = s[i++] == '-';
        for (; i < s.size() && IsDigit(s[i]); ++i) {
            // Later digits are still consumed but no longer grow the exponent, so it stays below
            // ten times the cap and the subtraction below cannot overflow.
            if (exponent < MaxExponentDigitsValue) exponent = exponent * 10 + (s[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    d.text = std::string(integer);
    d.text += fraction;
    d.text += 'e';
    d.text += std::to_string(exponent - static_cast<long long>(fraction.size()));
    return d;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

template <class T>
T Read(const std::string& text, T (*convert)(const char*, char**)) {
    const Decimal d = Parse(TrimXmlSpace(text));
    // Returned before the sign is applied, so "-NaN" gives a quiet NaN just as "NaN" does.
    if (d.special == Special::NotANumber) return std::numeric_limits<T>::quiet_NaN();
    T value = d.special == Special::Infinite ? std::numeric_limits<T>::infinity() : convert(d.text.c_str(), nullptr);
    // The sign is applied after the conversion, so "-0" gives negative zero.
    return d.negative ? -value : value;
}

}  // namespace

std::string_view TrimXmlSpace(std::string_view text) {
    while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string Narrow(const KaPaxArray::UTF16CharArray_t& text) { return KaPaxArray::CharArray_t(text).ToStdString(); }

KaPaxArray::UTF16CharArray_t Wide(const std::string& text) { return KaPaxArray::UTF16CharArray_t(text.c_str()); }

std::string WriteFloating(double value, int digits) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    return std::string(buffer, result.ptr);
}

double ReadDouble(const std::string& text) { return Read<double>(text, &std::strtod); }

float ReadFloat(const std::string& text) { return Read<float>(text, &std::strtof); }

// strtoll skips leading white space itself and returns LLONG_MIN or LLONG_MAX on overflow.
std::int64_t ReadSigned(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::uint64_t ReadUnsigned(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

}  // namespace KaNuvSoap::SOAPArgNumberText
