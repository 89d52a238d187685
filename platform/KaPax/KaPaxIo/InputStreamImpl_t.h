// Base of every input stream implementation.
//
// A stream that holds bytes in memory may expose them as a read window
// [rdPtr_, rdEnd_): InputStream_t::Read() then takes single bytes from it inline,
// without a virtual call. A stream that exposes a window must account for the
// bytes taken from it (rdPtr_ advanced by the caller) before any of its own
// operations uses its buffer; ReadByteSlow runs when the window is empty.
#pragma once
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class InputStreamImpl_t : public KaPaxRef::RefCounted_t {
public:
    ~InputStreamImpl_t() override = default;

    // Up to `length` bytes into `buffer`; the count, or -1 at the end of the stream.
    // Blocks until at least one byte or the end is there.
    virtual int Read(char* buffer, int length) = 0;
    // Bytes that can be read without blocking; -1 when the stream is known to be at its end.
    virtual int Available() { return static_cast<int>(rdEnd_ - rdPtr_); }
    // As Read, but never waits: 0 when no byte has arrived yet. A stream that can ask its
    // source in one step overrides it; this one asks Available first.
    virtual int ReadNow(char* buffer, int length) {
        const int available = Available();
        return available == 0 ? 0 : Read(buffer, length);
    }
    // Skips up to n bytes; returns how many were skipped.
    virtual long long Skip(long long n);
    virtual void Close() {}
    void DestroyThis() override { delete this; }

    // One byte (0..255) or -1 at the end. Called when the inline window is empty.
    virtual int ReadByteSlow();

    const char* rdPtr_ = nullptr;
    const char* rdEnd_ = nullptr;
};

}  // namespace KaPaxIo
