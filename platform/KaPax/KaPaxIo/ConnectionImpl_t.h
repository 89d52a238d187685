// Base of a connection implementation: a pair of streams that close together.
#pragma once
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class ConnectionImpl_t : public KaPaxRef::RefCounted_t {
public:
    ~ConnectionImpl_t() override = default;
    virtual InputStream_t GetInputStream() = 0;
    virtual OutputStream_t GetOutputStream() = 0;
    virtual void Close() = 0;
    void DestroyThis() override { delete this; }
};

} // namespace KaPaxIo
