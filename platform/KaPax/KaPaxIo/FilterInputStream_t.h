// Handle on a filter input stream: an input stream over another stream.
// Subclass handles construct it from their own FilterInputStreamImpl_t.
#pragma once
#include "KaPaxIo/FilterInputStreamImpl_t.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaPaxIo {

class FilterInputStream_t : public InputStream_t {
public:
    FilterInputStream_t() = default;
    explicit FilterInputStream_t(FilterInputStreamImpl_t* impl) : InputStream_t(impl) {}
    // A pass-through filter over `in`.
    explicit FilterInputStream_t(const InputStream_t& in);
    ~FilterInputStream_t() override = default;

    FilterInputStreamImpl_t* GetFilterImpl() const noexcept {
        return static_cast<FilterInputStreamImpl_t*>(impl_.Get());
    }
};

}  // namespace KaPaxIo
