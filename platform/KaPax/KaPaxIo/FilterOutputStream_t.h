// Handle on a filter output stream: an output stream over another stream.
// Subclass handles construct it from their own FilterOutputStreamImpl_t.
#pragma once
#include "KaPaxIo/FilterOutputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaPaxIo {

class FilterOutputStream_t : public OutputStream_t {
public:
    FilterOutputStream_t() = default;
    explicit FilterOutputStream_t(FilterOutputStreamImpl_t* impl) : OutputStream_t(impl) {}
    // A pass-through filter over `out`.
    explicit FilterOutputStream_t(const OutputStream_t& out);
    ~FilterOutputStream_t() override = default;

    FilterOutputStreamImpl_t* GetFilterImpl() const noexcept {
        return static_cast<FilterOutputStreamImpl_t*>(impl_.Get());
    }
};

}  // namespace KaPaxIo
