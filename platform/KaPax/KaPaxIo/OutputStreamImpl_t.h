// Base of every output stream implementation.
#pragma once
#include <sys/uio.h>
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxIo {

class OutputStreamImpl_t : public KaPaxRef::RefCounted_t {
public:
    // The most of a file read at once by WriteFile before it is written.
    static constexpr int FileBlockBytes = 256 * 1024;

    ~OutputStreamImpl_t() override = default;

    // Writes all `length` bytes or throws.
    virtual void Write(const char* data, int length) = 0;
    // Writes `count` bytes of the open file `fd` from position `offset` (the file's own position
    // stays), the same bytes as Write would: the bytes taken from the file, fewer than `count` only
    // when the file ended first (it shrank). Here the file is read in blocks of up to
    // FileBlockBytes and each is written; a stream that passes bytes on unchanged may hand them
    // down instead, so that the lowest layer moves them without a copy (sendfile on a socket).
    // Throws as Write does, and IOException_t when the file cannot be read.
    virtual long long WriteFile(int fd, long long offset, long long count);
    virtual void Flush() {}
    virtual void Close() {}
    void DestroyThis() override { delete this; }

protected:
    // Reads the file from `offset` into the `count` pieces, in order, until they are full or the
    // file ends: the count read. The pieces are used up (moved on past what was read).
    // IOException_t when the file cannot be read.
    static long long ReadFileInto(int fd, long long offset, iovec* pieces, int count);
};

}  // namespace KaPaxIo
