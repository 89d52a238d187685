// Handle on an output stream that collects its bytes in memory.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/CharArrayOutputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaPaxIo {

class CharArrayOutputStream_t : public OutputStream_t {
public:
    static constexpr int DefaultCapacityBytes = 256;

    // A usable, empty stream (not an empty handle); `capacity` only reserves memory.
    explicit CharArrayOutputStream_t(int capacity = DefaultCapacityBytes);
    ~CharArrayOutputStream_t() override = default;

    KaPaxArray::CharArray_t ToCharArray() const { return Impl()->ToCharArray(); }
    int GetLength() const { return Impl()->GetLength(); }
    // The collected bytes; valid until the next write or Reset.
    const char* GetData() const { return Impl()->GetData(); }
    // Drops the content; the stream stays usable.
    void Reset() const { Impl()->Reset(); }

private:
    CharArrayOutputStreamImpl_t* Impl() const { return static_cast<CharArrayOutputStreamImpl_t*>(Checked()); }
};

}  // namespace KaPaxIo
