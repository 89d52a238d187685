// Handle on a writer that collects UTF-16 text in memory.
#pragma once
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/UTF16CharArrayWriterImpl_t.h"
#include "KaPaxIo/Writer_t.h"

namespace KaPaxIo {

class UTF16CharArrayWriter_t : public Writer_t {
public:
    // A usable, empty writer (not an empty handle); `capacity` only reserves memory.
    explicit UTF16CharArrayWriter_t(int capacity = 64);
    ~UTF16CharArrayWriter_t() override = default;

    KaPaxArray::UTF16CharArray_t ToUTF16CharArray() const { return Impl()->ToUTF16CharArray(); }
    int GetLength() const { return Impl()->GetLength(); }
    const unsigned short* GetData() const { return Impl()->GetData(); }
    // Drops the text; the writer stays usable.
    void Reset() const { Impl()->Reset(); }

private:
    UTF16CharArrayWriterImpl_t* Impl() const { return static_cast<UTF16CharArrayWriterImpl_t*>(Checked()); }
};

}  // namespace KaPaxIo
