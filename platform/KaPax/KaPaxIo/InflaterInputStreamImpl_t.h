// Decompresses the wrapped stream. Accepts gzip (also several members one after
// another), zlib, and raw deflate data (recognised when the first bytes are neither).
// Corrupt or truncated data throws IOException_t. Decoded bytes are exposed as the
// read window, so single-byte reads stay cheap.
#pragma once
#include <memory>
#include <string>
#include <zlib.h>
#include "KaPaxIo/FilterInputStreamImpl_t.h"

namespace KaPaxIo {

class InflaterInputStreamImpl_t : public FilterInputStreamImpl_t {
public:
    // Wrapped streams answer a read with at least one byte or the end; a stream that
    // keeps answering 0 would otherwise keep the decoder spinning.
    static constexpr int MaxEmptyReads = 64;
    explicit InflaterInputStreamImpl_t(const InputStream_t& in);
    ~InflaterInputStreamImpl_t() override;

    int Read(char* buffer, int length) override;
    // Decoded bytes waiting; -1 once the compressed stream has ended and all were read.
    int Available() override;
    int ReadByteSlow() override;
    void Close() override;

private:
    // Decodes into [out, out + length); the count, or -1 at the end of the data.
    int Inflate(char* out, int length);
    bool ReadInput();
    bool StartNextMember();
    void DropHead();

    z_stream zs_{};
    std::unique_ptr<char[]> in_buf_;
    std::unique_ptr<char[]> out_buf_;
    bool finished_ = false;
    bool closed_ = false;
    bool gzipMember_ = false;  // the current member began with the gzip magic
    bool rawTried_ = false;
    bool sawInput_ = false;
    // The input read so far, while it may still be read again as raw deflate: until the first
    // decoded byte, and at most one input buffer of it, however the wrapped stream cut it.
    std::string head_;
    bool keepingHead_ = true;
};

}  // namespace KaPaxIo
