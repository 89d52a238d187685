#include "KaPaxIo/CharArrayInputStream_t.h"

namespace KaPaxIo {

CharArrayInputStream_t::CharArrayInputStream_t() : CharArrayInputStream_t(KaPaxArray::CharArray_t()) {}

CharArrayInputStream_t::CharArrayInputStream_t(const KaPaxArray::CharArray_t& data)
    : InputStream_t(new CharArrayInputStreamImpl_t(data)) {}

// One copy of the bytes, not two: the array made here moves into the stream.
CharArrayInputStream_t::CharArrayInputStream_t(const char* data, int length)
    : InputStream_t(new CharArrayInputStreamImpl_t(KaPaxArray::CharArray_t(data, length))) {}

}  // namespace KaPaxIo
