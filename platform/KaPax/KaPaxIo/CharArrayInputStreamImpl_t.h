// Input stream over an owned copy of a byte array; the whole array is the read window.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaPaxIo {

class CharArrayInputStreamImpl_t : public InputStreamImpl_t {
public:
    // Taken by value: a caller's temporary array moves in instead of being copied again.
    explicit CharArrayInputStreamImpl_t(KaPaxArray::CharArray_t data);
    ~CharArrayInputStreamImpl_t() override = default;

    int Read(char* buffer, int length) override;
    long long Skip(long long n) override;
    int ReadByteSlow() override { return -1; }

    int GetLength() const noexcept { return data_.GetLength(); }
    // Back to the first byte.
    void Rewind() noexcept;

private:
    KaPaxArray::CharArray_t data_;
};

}  // namespace KaPaxIo
