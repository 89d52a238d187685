// Handle on a writer: text as UTF-16 code units. Copies share the writer.
#pragma once
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/WriterImpl_t.h"
#include "KaPaxRef/Ref_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class Writer_t {
public:
    // An empty handle: every Write, Flush and Close throws IllegalStateError_t.
    Writer_t() = default;
    // Holds `impl` through Ref_t, and copies of this handle share that writer.
    explicit Writer_t(WriterImpl_t* impl) : impl_(impl) {}
    virtual ~Writer_t() = default;

    bool IsNull() const noexcept { return !impl_; }
    WriterImpl_t* GetImpl() const noexcept { return impl_.Get(); }
    WriterImpl_t* operator->() const noexcept { return impl_.Get(); }

    // Throws IllegalArgumentError_t on a negative length before the implementation sees it; a zero
    // length writes nothing.
    void Write(const unsigned short* text, int length) const;
    // NUL-terminated UTF-16 text.
    void Write(const unsigned short* text) const;
    // Goes through the checked pointer-and-length form, so an empty array writes nothing.
    void Write(const KaPaxArray::UTF16CharArray_t& text) const { Write(text.GetData(), text.GetLength()); }
    void Write(const KaPaxStr::String_t& text) const;
    // NUL-terminated UTF-8 text.
    void Write(const char* text) const;
    // One code unit.
    void Write(int unit) const;
    void Flush() const { Checked()->Flush(); }
    void Close() const { Checked()->Close(); }

    bool operator==(const Writer_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const Writer_t& o) const noexcept { return !(impl_ == o.impl_); }

protected:
    // Derived handles reach their implementation through this, and it throws when the handle is
    // empty.
    WriterImpl_t* Checked() const;
    KaPaxRef::Ref_t<WriterImpl_t> impl_;
};

}  // namespace KaPaxIo
