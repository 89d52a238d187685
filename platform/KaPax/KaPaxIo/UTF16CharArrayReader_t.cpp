/*
 * Builds handles that each own a new implementation; the pointer-and-length form first wraps the
 * units in a UTF16CharArray_t.
 */
#include "KaPaxIo/UTF16CharArrayReader_t.h"

namespace KaPaxIo {

UTF16CharArrayReader_t::UTF16CharArrayReader_t() : UTF16CharArrayReader_t(KaPaxArray::UTF16CharArray_t()) {}

UTF16CharArrayReader_t::UTF16CharArrayReader_t(const KaPaxArray::UTF16CharArray_t& text)
    : Reader_t(new UTF16CharArrayReaderImpl_t(text)) {}

UTF16CharArrayReader_t::UTF16CharArrayReader_t(const unsigned short* text, int length)
    : UTF16CharArrayReader_t(KaPaxArray::UTF16CharArray_t(text, length)) {}

}  // namespace KaPaxIo
