/*
 * Implements the out-of-line String_t members and free helpers over a std::string of UTF-8 bytes
 * plus a null flag. UTF-16 inputs are converted through Utf16ToUtf8, and all indices and lengths
 * are byte counts. Case mapping and case-blind comparison fold ASCII letters only, leaving
 * multibyte UTF-8 bytes intact. MBS_t and UTF8_t hold the same UTF-8 bytes, and MBS_t refuses any
 * encoding number but DefaultEncoding.
 */
#include "KaPaxStr/String_t.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxStr {

const String_t String_t::Null = String_t::MakeNull();

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

String_t::String_t(const unsigned short* utf16Text)
    : null_(utf16Text == nullptr), s_(Utf16ToUtf8(utf16Text, KaPaxArray::UTF16CharArray_t::Strlen(utf16Text))) {}

// The array form never yields null, even for an empty array.
String_t::String_t(const KaPaxArray::UTF16CharArray_t& t) : s_(Utf16ToUtf8(t.GetData(), t.GetLength())) {}

String_t::String_t(const std::u16string& t) : s_(Utf16ToUtf8(t)) {}

// A negative start counts as 0. A start equal to the length is still searched, so an empty `what`
// is found there.
int String_t::Find(const String_t& what, int start) const {
    if (start < 0) start = 0;
    if (start > GetLength()) return -1;
    size_t p = s_.find(what.s_, static_cast<size_t>(start));
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

int String_t::Find(char c, int start) const {
    if (start < 0) start = 0;
    if (start > GetLength()) return -1;
    size_t p = s_.find(c, static_cast<size_t>(start));
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

int String_t::ReverseFind(const String_t& what) const {
    size_t p = s_.rfind(what.s_);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

int String_t::ReverseFind(char c) const {
    size_t p = s_.rfind(c);
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

String_t String_t::Left(int count) const {
    if (count <= 0) return String_t();
    // A count past the end is clamped by substr: "abc".Left(5) gives "abc".
    return String_t(s_.substr(0, static_cast<size_t>(count)));
}

String_t String_t::Right(int count) const {
    if (count <= 0) return String_t();
    if (count >= GetLength()) return String_t(s_);
    return String_t(s_.substr(s_.size() - static_cast<size_t>(count)));
}

String_t String_t::Mid(int start, int count) const {
    if (start < 0) start = 0;
    if (start >= GetLength()) return String_t();
    // A negative count takes the rest: "abcdef".Mid(2) gives "cdef".
    if (count < 0) return String_t(s_.substr(static_cast<size_t>(start)));
    return String_t(s_.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
}

// atoi reads the leading number: "42abc" gives 42 and "abc" gives 0.
int String_t::ToInt() const { return std::atoi(s_.c_str()); }

long long String_t::ToInt64() const { return std::atoll(s_.c_str()); }

String_t String_t::ToUpper() const {
    std::string r = s_;
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    String_t out(std::move(r));
    // The result keeps the source's null state.
    out.null_ = null_;
    return out;
}

String_t String_t::ToLower() const {
    std::string r = s_;
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    String_t out(std::move(r));
    out.null_ = null_;
    return out;
}

String_t String_t::TrimLeft() const {
    size_t i = 0;
    while (i < s_.size() && IsBlank(s_[i])) ++i;
    return String_t(s_.substr(i));
}

String_t String_t::TrimRight() const {
    size_t n = s_.size();
    while (n > 0 && IsBlank(s_[n - 1])) --n;
    return String_t(s_.substr(0, n));
}

String_t String_t::Trim() const { return TrimLeft().TrimRight(); }

String_t String_t::Replace(std::string_view from, std::string_view to) const {
    // An empty pattern would match at every position, so the string comes back unchanged instead.
    if (from.empty()) return *this;
    std::string r;
    size_t pos = 0;
    // Matches are replaced left to right without overlap: replacing "aa" with "b" in "aaa" gives
    // "ba".
    for (;;) {
        size_t p = s_.find(from, pos);
        if (p == std::string::npos) break;
        r.append(s_, pos, p - pos);
        r.append(to);
        pos = p + from.size();
    }
    r.append(s_, pos, std::string::npos);
    return String_t(std::move(r));
}

int Compare(const char* a, const char* b, bool ignoreCase) {
    // Null pointers compare as the empty text.
    if (!a) a = "";
    if (!b) b = "";
    if (!ignoreCase) return std::strcmp(a, b);
    // ASCII folding only: the result must not depend on the process's locale.
    auto fold = [](char c) -> int {
        unsigned char u = static_cast<unsigned char>(c);
        return (u >= 'A' && u <= 'Z') ? u + 32 : u;
    };
    for (;; ++a, ++b) {
        int ca = fold(*a);
        int cb = fold(*b);
        // Stops at the first difference or at the shared terminator. For example, "Ab" against
        // "aC" folds to 'b' - 'c' = -1.
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int Compare(const String_t& a, const String_t& b, bool ignoreCase) {
    // The case-sensitive path compares whole std::strings, embedded zero bytes included. The
    // case-blind path stops at the first zero byte.
    if (!ignoreCase) return a.Std().compare(b.Std());
    return Compare(a.c_str(), b.c_str(), true);
}

int Compare(const unsigned short* a, const unsigned short* b, bool ignoreCase) {
    static const unsigned short empty = 0;
    if (!a) a = &empty;
    if (!b) b = &empty;
    if (!ignoreCase) {
        // The usual case (element and namespace names), without a fold per character.
        while (*a == *b && *a != 0) ++a, ++b;
        // Unit values are subtracted as ints, so the sign holds for units above 0x7FFF.
        return static_cast<int>(*a) - static_cast<int>(*b);
    }
    auto fold = [ignoreCase](unsigned short c) -> int {
        if (ignoreCase && c >= 'A' && c <= 'Z') return c + 32;
        return c;
    };
    for (;; ++a, ++b) {
        int ca = fold(*a), cb = fold(*b);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int Compare(const KaPaxArray::UTF16CharArray_t& a, const KaPaxArray::UTF16CharArray_t& b, bool ignoreCase) {
    return Compare(a.GetData(), b.GetData(), ignoreCase);
}

String_t NumToStr(long long value) { return String_t(std::to_string(value)); }
String_t NumToStr(unsigned long long value) { return String_t(std::to_string(value)); }

MBS_t::MBS_t(const unsigned short* t) : s_(Utf16ToUtf8(t, KaPaxArray::UTF16CharArray_t::Strlen(t))) {}

namespace {

// Any encoding number other than 0 throws, and the text already copied is discarded with the
// object.
void CheckEncoding(int encoding) {
    if (encoding != MBS_t::DefaultEncoding)
        throw KaPaxMsg::IllegalArgumentError_t(
            ("MBS_t: unknown multibyte encoding " + std::to_string(encoding)).c_str());
}

}  // namespace

MBS_t::MBS_t(const String_t& s, int encoding) : s_(s.Std()) { CheckEncoding(encoding); }
MBS_t::MBS_t(const unsigned short* t, int encoding) : MBS_t(t) { CheckEncoding(encoding); }
UTF8_t::UTF8_t(const unsigned short* t) : s_(Utf16ToUtf8(t, KaPaxArray::UTF16CharArray_t::Strlen(t))) {}

}  // namespace KaPaxStr
