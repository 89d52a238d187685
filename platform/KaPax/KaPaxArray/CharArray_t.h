// An owned byte array; always followed by a NUL byte past its end so its data
// can be handed out as C text.
#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace KaPaxArray {

class UTF16CharArray_t;

class CharArray_t {
public:
    CharArray_t() : data_(1, '\0') {}
    // `size` zero bytes.
    explicit CharArray_t(int size);
    // A copy of the NUL-terminated text (null gives an empty array).
    CharArray_t(const char* text);
    CharArray_t(const char* data, int length);
    CharArray_t(std::string_view text) : CharArray_t(text.data(), static_cast<int>(text.size())) {}
    CharArray_t(const std::string& text) : CharArray_t(text.data(), static_cast<int>(text.size())) {}
    // UTF-8 form of a UTF-16 text.
    explicit CharArray_t(const UTF16CharArray_t& text);
    explicit CharArray_t(const unsigned short* utf16Text);

    int GetLength() const noexcept { return static_cast<int>(data_.size()) - 1; }
    bool IsEmpty() const noexcept { return data_.size() == 1; }
    char* GetData() noexcept { return data_.data(); }
    const char* GetData() const noexcept { return data_.data(); }
    const char* c_str() const noexcept { return data_.data(); }
    std::string_view View() const noexcept { return {data_.data(), data_.size() - 1}; }
    std::string ToStdString() const { return std::string(View()); }

    char& operator[](int i) { return data_[static_cast<size_t>(i)]; }
    char operator[](int i) const { return data_[static_cast<size_t>(i)]; }

    // Changes the length; new bytes are zero.
    void SetLength(int length);
    void Clear() { SetLength(0); }
    CharArray_t& Append(const char* data, int length);
    CharArray_t& Append(const CharArray_t& other) { return Append(other.GetData(), other.GetLength()); }
    CharArray_t& operator+=(const CharArray_t& other) { return Append(other); }
    CharArray_t& operator+=(const char* text) {
        return text ? Append(text, static_cast<int>(std::strlen(text))) : *this;
    }
    CharArray_t& operator+=(char c) { return Append(&c, 1); }
    friend CharArray_t operator+(CharArray_t a, const CharArray_t& b) { return a += b; }
    friend CharArray_t operator+(CharArray_t a, const char* b) { return a += b; }

    // A copy of `count` bytes from `start` (cut to the array).
    CharArray_t Sub(int start, int count) const;

    bool operator==(const CharArray_t& o) const noexcept { return View() == o.View(); }
    bool operator!=(const CharArray_t& o) const noexcept { return !(*this == o); }
    bool operator==(const char* text) const noexcept { return text && View() == std::string_view(text); }
    bool operator!=(const char* text) const noexcept { return !(*this == text); }
    bool operator<(const CharArray_t& o) const noexcept { return View() < o.View(); }

private:
    std::vector<char> data_;  // content plus the trailing NUL
};

}  // namespace KaPaxArray
