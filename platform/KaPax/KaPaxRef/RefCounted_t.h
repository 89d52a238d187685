// Base of every reference-counted implementation object: a counter that starts
// at 0 and a virtual DestroyThis that runs when the last holder lets go.
#pragma once
#include "KaPaxRef/MTRef_t.h"

namespace KaPaxRef {

class RefCounted_t {
public:
    RefCounted_t() noexcept = default;
    RefCounted_t(const RefCounted_t&) = delete;
    RefCounted_t& operator=(const RefCounted_t&) = delete;
    virtual ~RefCounted_t() = default;

    virtual void DestroyThis() = 0;

    long AddRef() noexcept { return ++refCount; }
    // Drops one reference; at 0 the object destroys itself through DestroyThis.
    long Release() {
        long n = --refCount;
        if (n == 0) DestroyThis();
        return n;
    }
    long GetRefCount() const noexcept { return refCount.Get(); }

    MTRef_t refCount;
};

}  // namespace KaPaxRef
