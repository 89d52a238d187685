// Handle on an input stream implementation; copies share the stream.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxIo {

class InputStream_t {
public:
    InputStream_t() = default;
    explicit InputStream_t(InputStreamImpl_t* impl) : impl_(impl) {}
    virtual ~InputStream_t() = default;

    bool IsNull() const noexcept { return !impl_; }
    InputStreamImpl_t* GetImpl() const noexcept { return impl_.Get(); }
    InputStreamImpl_t* operator->() const noexcept { return impl_.Get(); }

    // One byte (0..255) or -1 at the end; inline when the stream exposes a read window.
    int Read() const {
        InputStreamImpl_t* p = impl_.Get();
        if (p && p->rdPtr_ < p->rdEnd_) [[likely]]
            return static_cast<unsigned char>(*p->rdPtr_++);
        return Checked()->ReadByteSlow();
    }
    int Read(char* buffer, int length) const { return Checked()->Read(buffer, length); }
    // Fills the array from its start, up to its length.
    int Read(KaPaxArray::CharArray_t& a) const { return Checked()->Read(a.GetData(), a.GetLength()); }
    int Read(KaPaxArray::CharArray_t& a, int offset, int count) const;
    int Available() const { return Checked()->Available(); }
    int ReadNow(char* buffer, int length) const { return Checked()->ReadNow(buffer, length); }
    long long Skip(long long n) const { return Checked()->Skip(n); }
    void Close() const { Checked()->Close(); }

    bool operator==(const InputStream_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const InputStream_t& o) const noexcept { return !(impl_ == o.impl_); }

protected:
    InputStreamImpl_t* Checked() const;
    KaPaxRef::Ref_t<InputStreamImpl_t> impl_;
};

}  // namespace KaPaxIo
