// Writer that collects UTF-16 text in memory, bounded by MaxUnits units.
#pragma once
#include <vector>
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/WriterImpl_t.h"

namespace KaPaxIo {

class UTF16CharArrayWriterImpl_t : public WriterImpl_t {
public:
    static constexpr int MaxUnits = 0x3ffffff0;

    explicit UTF16CharArrayWriterImpl_t(int capacity);
    ~UTF16CharArrayWriterImpl_t() override = default;

    // IOException_t beyond MaxUnits; nothing is added then.
    void Write(const unsigned short* text, int length) override;

    KaPaxArray::UTF16CharArray_t ToUTF16CharArray() const;
    int GetLength() const noexcept { return static_cast<int>(text_.size()); }
    // The collected units; valid until the next write or Reset.
    const unsigned short* GetData() const noexcept { return text_.data(); }
    void Reset() noexcept { text_.clear(); }

private:
    std::vector<unsigned short> text_;
};

}  // namespace KaPaxIo
