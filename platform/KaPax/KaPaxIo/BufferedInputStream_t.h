// Handle on a buffered input stream (see BufferedInputStreamImpl_t): reads through
// a buffer and lets callers look at waiting bytes without consuming them.
#pragma once
#include "KaPaxIo/BufferedInputStreamImpl_t.h"
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaPaxIo {

class BufferedInputStream_t : public FilterInputStream_t {
public:
    BufferedInputStream_t() = default;
    // `size` 0 or less: BufferedInputStreamImpl_t::DefaultSize (8192) bytes.
    explicit BufferedInputStream_t(const InputStream_t& in, int size = BufferedInputStreamImpl_t::DefaultSize);
    explicit BufferedInputStream_t(BufferedInputStreamImpl_t* impl) : FilterInputStream_t(impl) {}
    ~BufferedInputStream_t() override = default;

    // The same stream as a buffered handle when its implementation is a buffered one,
    // an empty handle otherwise.
    static BufferedInputStream_t FromStream(const InputStream_t& stream);

    int Peek(char* buffer, int length) const { return Buffered()->Peek(buffer, length); }
    int Fill() const { return Buffered()->Fill(); }
    // Bytes in the buffer; never blocks.
    int GetBufferedCount() const { return Buffered()->GetBufferedCount(); }
    int GetBufferSize() const { return Buffered()->GetBufferSize(); }

private:
    BufferedInputStreamImpl_t* Buffered() const { return static_cast<BufferedInputStreamImpl_t*>(Checked()); }
};

}  // namespace KaPaxIo
