// Base of every writer implementation: a sink for UTF-16 code units.
#pragma once
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class WriterImpl_t : public KaPaxRef::RefCounted_t {
public:
    ~WriterImpl_t() override = default;

    // Takes all `length` units or throws.
    virtual void Write(const unsigned short* text, int length) = 0;
    virtual void Flush() {}
    virtual void Close() {}
    void DestroyThis() override { delete this; }
};

}  // namespace KaPaxIo
