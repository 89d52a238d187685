// Handle on a reader over a copy of a UTF-16 text.
#pragma once
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/Reader_t.h"
#include "KaPaxIo/UTF16CharArrayReaderImpl_t.h"

namespace KaPaxIo {

class UTF16CharArrayReader_t : public Reader_t {
public:
    // A reader over an empty text (a usable reader, not an empty handle).
    UTF16CharArrayReader_t();
    explicit UTF16CharArrayReader_t(const KaPaxArray::UTF16CharArray_t& text);
    UTF16CharArrayReader_t(const unsigned short* text, int length);
    ~UTF16CharArrayReader_t() override = default;
};

}  // namespace KaPaxIo
