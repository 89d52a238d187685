// Base of every reader implementation: a source of UTF-16 code units.
#pragma once
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class ReaderImpl_t : public KaPaxRef::RefCounted_t {
public:
    ~ReaderImpl_t() override = default;

    // Up to `length` units into `buffer`; the count, or -1 at the end.
    virtual int Read(unsigned short* buffer, int length) = 0;
    // One unit or -1 at the end.
    virtual int Read();
    // Skips up to n units; returns how many were skipped.
    virtual long long Skip(long long n);
    virtual void Close() {}
    void DestroyThis() override { delete this; }
};

}  // namespace KaPaxIo
