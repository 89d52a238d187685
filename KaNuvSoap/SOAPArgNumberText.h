// The number texts of the typed arguments: one lenient reader of decimal texts for the
// floating types and the locale-free writers and integer readers. Every reader gives a
// defined value for every text; none reaches undefined behaviour on overflow.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvSoap::SOAPArgNumberText {

// Cap on the decimal exponent read; beyond it every value is infinite or zero anyway.
constexpr long long MaxExponentDigitsValue = 1000000000;

// The narrow (UTF-8) form of a text.
std::string Narrow(const KaPaxArray::UTF16CharArray_t& text);
KaPaxArray::UTF16CharArray_t Wide(const std::string& text);

// `value` with `digits` significant digits as printf's "%.<digits>g" in the C locale
// writes it ('.' as separator whatever the locale); "INF", "-INF" and "NaN" for the
// values that have no digits.
std::string WriteFloating(double value, int digits);

// The text without the XML white space (space, tab, CR, LF) around it: what XML Schema
// reads of a boolean or number whose element holds line breaks or indentation.
std::string_view TrimXmlSpace(std::string_view text);

// The lenient decimal reader, after TrimXmlSpace: an optional sign; "INF" or "NaN" (the
// XML Schema forms); otherwise digits, then after ',' or '.' a fraction that may be
// empty when digits came before it ("1." and "1.e5", as XML Schema allows), then after
// 'e' or 'E' an optional exponent. What follows is ignored. A text without digits before
// or after the separator (".", ".e5", "e5") reads as 0.
double ReadDouble(const std::string& text);
// The same grammar, rounded once, straight to single precision.
float ReadFloat(const std::string& text);

// Leading white space, a sign and decimal digits; 0 without digits; saturated at the
// limits of the 64-bit type.
std::int64_t ReadSigned(const std::string& text);
// As strtoull: a '-' negates modulo 2^64; saturated at 2^64 - 1.
std::uint64_t ReadUnsigned(const std::string& text);

}  // namespace KaNuvSoap::SOAPArgNumberText
