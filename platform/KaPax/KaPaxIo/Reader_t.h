// Handle on a reader: text as UTF-16 code units. Copies share the reader.
#pragma once
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/ReaderImpl_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxIo {

class Reader_t {
public:
    // An empty handle: IsNull is true, and every Read, Skip or Close throws IllegalStateError_t
    // through Checked.
    Reader_t() = default;
    explicit Reader_t(ReaderImpl_t* impl) : impl_(impl) {}
    virtual ~Reader_t() = default;

    bool IsNull() const noexcept { return !impl_; }
    ReaderImpl_t* GetImpl() const noexcept { return impl_.Get(); }
    // Returns null on an empty handle instead of throwing, so callers check IsNull first.
    ReaderImpl_t* operator->() const noexcept { return impl_.Get(); }

    int Read(unsigned short* buffer, int length) const { return Checked()->Read(buffer, length); }
    int Read() const { return Checked()->Read(); }
    long long Skip(long long n) const { return Checked()->Skip(n); }
    void Close() const { Checked()->Close(); }

    // Compares the held references, not the text read so far.
    bool operator==(const Reader_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const Reader_t& o) const noexcept { return !(impl_ == o.impl_); }

protected:
    ReaderImpl_t* Checked() const;
    KaPaxRef::Ref_t<ReaderImpl_t> impl_;
};

}  // namespace KaPaxIo
