// UTF-8 text with a null state distinct from the empty text.
#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaPaxStr {

class String_t {
public:
    static const String_t Null;

    String_t() = default;  // empty, not null
    // A null pointer gives the null string.
    String_t(const char* text) : null_(text == nullptr), s_(text ? text : "") {}
    String_t(const char* data, int length)
        : s_(data ? std::string(data, static_cast<size_t>(length > 0 ? length : 0)) : std::string()) {}
    String_t(std::string text) : s_(std::move(text)) {}
    String_t(std::string_view text) : s_(text) {}
    explicit String_t(const KaPaxArray::CharArray_t& bytes) : s_(bytes.View()) {}
    // From UTF-16 text; a null pointer gives the null string.
    explicit String_t(const unsigned short* utf16Text);
    explicit String_t(const KaPaxArray::UTF16CharArray_t& utf16Text);
    explicit String_t(const std::u16string& utf16Text);

    static String_t MakeNull() {
        String_t s;
        s.null_ = true;
        return s;
    }

    bool IsNull() const noexcept { return null_; }
    bool IsNotNull() const noexcept { return !null_; }
    bool IsEmpty() const noexcept { return s_.empty(); }
    // Length in bytes of the UTF-8 form.
    int GetLength() const noexcept { return static_cast<int>(s_.size()); }

    const char* c_str() const noexcept { return s_.c_str(); }
    const char* GetCString() const noexcept { return s_.c_str(); }
    const std::string& Std() const noexcept { return s_; }
    std::string_view View() const noexcept { return s_; }
    // Replaces the text in place: storage the string holds already is used again, so that a
    // string refilled per request allocates only when it grows.
    String_t& Assign(std::string_view text) {
        s_.assign(text);
        null_ = false;
        return *this;
    }
    // The text to build in place, for the same reason; the string is no longer null.
    std::string& Edit() noexcept {
        null_ = false;
        return s_;
    }
    KaPaxArray::CharArray_t ToCharArray() const { return KaPaxArray::CharArray_t(s_.data(), GetLength()); }
    KaPaxArray::UTF16CharArray_t ToUTF16() const { return KaPaxArray::UTF16CharArray_t(s_.c_str()); }

    char operator[](int i) const { return s_[static_cast<size_t>(i)]; }

    // Byte index of the first (last) occurrence at or after (before) `start`, -1 when absent.
    int Find(const String_t& what, int start = 0) const;
    int Find(char c, int start = 0) const;
    int ReverseFind(const String_t& what) const;
    int ReverseFind(char c) const;
    String_t Left(int count) const;
    String_t Right(int count) const;
    String_t Mid(int start, int count = -1) const;
    // Leading decimal number as atoi reads it; 0 when there is none.
    int ToInt() const;
    long long ToInt64() const;
    String_t ToUpper() const;
    String_t ToLower() const;
    String_t Trim() const;
    String_t TrimLeft() const;
    String_t TrimRight() const;
    bool StartsWith(std::string_view prefix) const noexcept { return s_.starts_with(prefix); }
    bool EndsWith(std::string_view suffix) const noexcept { return s_.ends_with(suffix); }
    String_t Replace(std::string_view from, std::string_view to) const;

    String_t& operator+=(const String_t& o) {
        s_ += o.s_;
        null_ = false;
        return *this;
    }
    String_t& operator+=(const char* o) {
        if (o) s_ += o;
        null_ = false;
        return *this;
    }
    String_t& operator+=(char c) {
        s_ += c;
        null_ = false;
        return *this;
    }
    friend String_t operator+(String_t a, const String_t& b) { return a += b; }
    friend String_t operator+(String_t a, const char* b) { return a += b; }
    friend String_t operator+(const char* a, const String_t& b) { return String_t(a ? a : "") += b; }

    // Text equality; a null string equals only a null string.
    bool operator==(const String_t& o) const noexcept { return null_ == o.null_ && s_ == o.s_; }
    bool operator!=(const String_t& o) const noexcept { return !(*this == o); }
    bool operator==(const char* o) const noexcept { return o ? (!null_ && s_ == o) : null_; }
    bool operator!=(const char* o) const noexcept { return !(*this == o); }
    bool operator<(const String_t& o) const noexcept { return s_ < o.s_; }

private:
    bool null_ = false;
    std::string s_;
};

// <0, 0, >0 as strcmp; ignoreCase folds ASCII letters.
int Compare(const String_t& a, const String_t& b, bool ignoreCase = false);
int Compare(const char* a, const char* b, bool ignoreCase = false);
int Compare(const unsigned short* a, const unsigned short* b, bool ignoreCase = false);
int Compare(const KaPaxArray::UTF16CharArray_t& a, const KaPaxArray::UTF16CharArray_t& b, bool ignoreCase = false);

String_t NumToStr(long long value);
String_t NumToStr(unsigned long long value);
inline String_t NumToStr(int value) { return NumToStr(static_cast<long long>(value)); }
inline String_t NumToStr(long value) { return NumToStr(static_cast<long long>(value)); }
inline String_t NumToStr(unsigned int value) { return NumToStr(static_cast<unsigned long long>(value)); }
inline String_t NumToStr(unsigned long value) { return NumToStr(static_cast<unsigned long long>(value)); }

// The text in the process's multibyte code page. Our code page is UTF-8, so this is the UTF-8 text.
class MBS_t {
public:
    // Stored formats name the encoding of their multibyte texts; 0 is the
    // process's code page, the only one there is.
    static constexpr int DefaultEncoding = 0;
    explicit MBS_t(const String_t& s) : s_(s.Std()) {}
    explicit MBS_t(const unsigned short* utf16Text);
    // Any encoding but DefaultEncoding throws KaPaxMsg::IllegalArgumentError_t, so
    // that a record naming an unknown encoding is refused instead of misread.
    MBS_t(const String_t& s, int encoding);
    MBS_t(const unsigned short* utf16Text, int encoding);
    const char* c_str() const noexcept { return s_.c_str(); }
    operator const char*() const noexcept { return s_.c_str(); }
    int GetLength() const noexcept { return static_cast<int>(s_.size()); }

private:
    std::string s_;
};

// The UTF-8 bytes of a text.
class UTF8_t {
public:
    explicit UTF8_t(const String_t& s) : s_(s.Std()) {}
    explicit UTF8_t(const unsigned short* utf16Text);
    const char* c_str() const noexcept { return s_.c_str(); }
    operator const char*() const noexcept { return s_.c_str(); }
    int GetLength() const noexcept { return static_cast<int>(s_.size()); }

private:
    std::string s_;
};

}  // namespace KaPaxStr
