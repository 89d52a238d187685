// Reader over an owned copy of a UTF-16 text.
#pragma once
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/ReaderImpl_t.h"

namespace KaPaxIo {

class UTF16CharArrayReaderImpl_t : public ReaderImpl_t {
public:
    explicit UTF16CharArrayReaderImpl_t(const KaPaxArray::UTF16CharArray_t& text) : text_(text) {}
    ~UTF16CharArrayReaderImpl_t() override = default;

    int Read(unsigned short* buffer, int length) override;
    int Read() override;
    long long Skip(long long n) override;

private:
    KaPaxArray::UTF16CharArray_t text_;
    int pos_ = 0;
};

}  // namespace KaPaxIo
