// Output stream that collects the bytes in memory. The content is bounded by
// MaxBytes; a write beyond it throws IOException_t and adds nothing.
#pragma once
#include <vector>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"

namespace KaPaxIo {

class CharArrayOutputStreamImpl_t : public OutputStreamImpl_t {
public:
    // A capacity from configuration must not reserve absurd amounts up front.
    static constexpr int MaxInitialCapacityBytes = 64 * 1024 * 1024;
    static constexpr int MaxBytes = 0x7ffffff0;

    explicit CharArrayOutputStreamImpl_t(int capacity);
    ~CharArrayOutputStreamImpl_t() override = default;

    void Write(const char* data, int length) override;

    KaPaxArray::CharArray_t ToCharArray() const;
    int GetLength() const noexcept { return static_cast<int>(data_.size()); }
    // The collected bytes; valid until the next write or Reset.
    const char* GetData() const noexcept { return data_.data(); }
    void Reset() noexcept { data_.clear(); }

private:
    std::vector<char> data_;
};

}  // namespace KaPaxIo
