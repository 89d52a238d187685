// Handle on an output stream implementation; copies share the stream.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxIo {

// Each method but IsNull, GetImpl, operator-> and the comparisons goes through Checked, so using
// an empty handle throws IllegalStateError_t instead of dereferencing null.
class OutputStream_t {
public:
    OutputStream_t() = default;
    explicit OutputStream_t(OutputStreamImpl_t* impl) : impl_(impl) {}
    virtual ~OutputStream_t() = default;

    bool IsNull() const noexcept { return !impl_; }
    OutputStreamImpl_t* GetImpl() const noexcept { return impl_.Get(); }
    // Unlike the calls below, this does no empty check and returns null on an empty handle.
    OutputStreamImpl_t* operator->() const noexcept { return impl_.Get(); }

    void Write(const char* data, int length) const { Checked()->Write(data, length); }
    void Write(const KaPaxArray::CharArray_t& a) const { Checked()->Write(a.GetData(), a.GetLength()); }
    void Write(const KaPaxArray::CharArray_t& a, int offset, int count) const;
    // Only the low byte of the value is written: e.g. 0x141 writes 0x41.
    void Write(int byte) const {
        char c = static_cast<char>(byte);
        Checked()->Write(&c, 1);
    }
    long long WriteFile(int fd, long long offset, long long count) const {
        return Checked()->WriteFile(fd, offset, count);
    }
    void Flush() const { Checked()->Flush(); }
    void Close() const { Checked()->Close(); }

    // Handles are equal when they share one implementation, not when their bytes match.
    bool operator==(const OutputStream_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const OutputStream_t& o) const noexcept { return !(impl_ == o.impl_); }

protected:
    OutputStreamImpl_t* Checked() const;
    KaPaxRef::Ref_t<OutputStreamImpl_t> impl_;
};

}  // namespace KaPaxIo
