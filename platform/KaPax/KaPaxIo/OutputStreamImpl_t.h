// Base of every output stream implementation.
#pragma once
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class OutputStreamImpl_t : public KaPaxRef::RefCounted_t {
public:
    ~OutputStreamImpl_t() override = default;

    // Writes all `length` bytes or throws.
    virtual void Write(const char* data, int length) = 0;
    virtual void Flush() {}
    virtual void Close() {}
    void DestroyThis() override { delete this; }
};

}  // namespace KaPaxIo
