// Intrusive counted pointer on a RefCounted_t: the holder type of the platform's handles.
#pragma once
#include <utility>
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxRef {

// Each non-null Ref_t holds one reference. Constructing or copying adds one; destruction, Reset
// and reassignment drop one. The last drop destroys the object through DestroyThis.
template <class T>
class Ref_t {
public:
    Ref_t() noexcept = default;
    // A new object's count starts at 0, so wrapping it here brings the count to 1.
    Ref_t(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    Ref_t(const Ref_t& o) noexcept : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    // Takes the pointer without touching the count and leaves the source null.
    Ref_t(Ref_t&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U>
    Ref_t(const Ref_t<U>& o) noexcept : p_(o.Get()) {
        if (p_) p_->AddRef();
    }
    ~Ref_t() { Reset(); }

    Ref_t& operator=(const Ref_t& o) {
        // Add before release: both may already share the object.
        if (o.p_) o.p_->AddRef();
        T* old = p_;
        p_ = o.p_;
        if (old) old->Release();
        return *this;
    }
    // Without this check, a self-move would set p_ to null and release the object.
    Ref_t& operator=(Ref_t&& o) noexcept {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            if (old) old->Release();
        }
        return *this;
    }
    void Reset() {
        // p_ is cleared before Release, so any code that DestroyThis runs sees this Ref_t already
        // empty.
        T* old = p_;
        p_ = nullptr;
        if (old) old->Release();
    }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Compares identity, not value: the two are equal only when both point to the same object.
    bool operator==(const Ref_t& o) const noexcept { return p_ == o.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace KaPaxRef
