// Handle on an input stream that reads a copy of a byte array.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/CharArrayInputStreamImpl_t.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaPaxIo {

class CharArrayInputStream_t : public InputStream_t {
public:
    // A stream over an empty array (a usable stream, not an empty handle).
    CharArrayInputStream_t();
    explicit CharArrayInputStream_t(const KaPaxArray::CharArray_t& data);
    CharArrayInputStream_t(const char* data, int length);
    ~CharArrayInputStream_t() override = default;

    // Length of the whole array.
    int GetLength() const { return Impl()->GetLength(); }
    void Rewind() const { Impl()->Rewind(); }

private:
    CharArrayInputStreamImpl_t* Impl() const { return static_cast<CharArrayInputStreamImpl_t*>(Checked()); }
};

}  // namespace KaPaxIo
