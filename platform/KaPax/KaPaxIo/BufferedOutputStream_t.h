// Handle on a buffered output stream (see BufferedOutputStreamImpl_t).
#pragma once
#include "KaPaxIo/BufferedOutputStreamImpl_t.h"
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaPaxIo {

class BufferedOutputStream_t : public FilterOutputStream_t {
public:
    BufferedOutputStream_t() = default;
    // `size` 0 writes through without buffering.
    explicit BufferedOutputStream_t(const OutputStream_t& out, int size = BufferedOutputStreamImpl_t::DefaultSize);
    explicit BufferedOutputStream_t(BufferedOutputStreamImpl_t* impl) : FilterOutputStream_t(impl) {}
    ~BufferedOutputStream_t() override = default;

    // The same stream as a buffered handle when its implementation is a buffered one,
    // an empty handle otherwise.
    static BufferedOutputStream_t FromStream(const OutputStream_t& stream);

    int GetBufferedCount() const { return Buffered()->GetBufferedCount(); }
    int GetBufferSize() const { return Buffered()->GetBufferSize(); }

private:
    BufferedOutputStreamImpl_t* Buffered() const { return static_cast<BufferedOutputStreamImpl_t*>(Checked()); }
};

}  // namespace KaPaxIo
