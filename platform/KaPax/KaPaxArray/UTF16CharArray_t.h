// An owned UTF-16 text, NUL-terminated past its end.
#pragma once
#include <string>
#include <vector>

namespace KaPaxArray {

class UTF16CharArray_t {
public:
    // Holds just the terminator, so GetLength is 0 and GetData is an empty NUL-terminated text.
    UTF16CharArray_t() : data_(1, 0) {}
    // From UTF-8 text (null gives an empty array).
    UTF16CharArray_t(const char* utf8Text);
    UTF16CharArray_t(const unsigned short* text, int length);
    explicit UTF16CharArray_t(const std::u16string& text);

    // Counts units before the first zero; a null pointer gives 0.
    static int Strlen(const unsigned short* text) noexcept;

    int GetLength() const noexcept { return static_cast<int>(data_.size()) - 1; }
    const unsigned short* GetData() const noexcept { return data_.data(); }
    unsigned short* GetData() noexcept { return data_.data(); }
    unsigned short operator[](int i) const { return data_[static_cast<size_t>(i)]; }
    // Drops only the trailing terminator; zero units inside the text are kept.
    std::u16string ToU16String() const { return std::u16string(data_.begin(), data_.end() - 1); }

    // Compares whole vectors, terminator included; since each constructor appends exactly one
    // zero, this matches comparing the texts.
    bool operator==(const UTF16CharArray_t& o) const noexcept { return data_ == o.data_; }
    bool operator!=(const UTF16CharArray_t& o) const noexcept { return data_ != o.data_; }

private:
    std::vector<unsigned short> data_;
};

}  // namespace KaPaxArray
