// Compresses what is written to it onto the wrapped stream. The default format is
// gzip (RFC 1952), what HTTP peers expect for the "gzip" content coding. A closed
// stream hands its compressor (some 270 KiB of zlib state) to a small process-wide
// pool that the next stream of the same settings takes again: setting one up and
// freeing it cost far more than compressing a small body.
#pragma once
#include <memory>
#include <zlib.h>
#include "KaPaxIo/FilterOutputStreamImpl_t.h"

namespace KaPaxIo {

class DeflaterOutputStreamImpl_t : public FilterOutputStreamImpl_t {
public:
    enum Format_t { Gzip = 0, Zlib = 1, Raw = 2 };

    // `level` as zlib takes it: -1 (default) or 0..9.
    DeflaterOutputStreamImpl_t(const OutputStream_t& out, int level, Format_t format);
    ~DeflaterOutputStreamImpl_t() override;

    // Compressors kept for reuse, at most; more closed streams free theirs.
    static constexpr size_t MaxPooledCompressors = 16;
    // Compressors now waiting in the pool.
    static size_t PooledCompressors();

    void Write(const char* data, int length) override;
    // Makes everything written so far decodable by the peer (a zlib sync flush),
    // then flushes the wrapped stream.
    void Flush() override;
    // Ends the compressed stream and closes the wrapped stream.
    void Close() override;

    struct Compressor;

private:
    void Deflate(int flush);
    // Gives the compressor back to the pool (reset) or frees it.
    void Release();

    std::unique_ptr<Compressor> compressor_;
    z_stream* zs_ = nullptr;  // compressor_'s stream; zlib's state points back at it, so it never moves
    char* out_buf_ = nullptr;
    bool closed_ = false;
    bool pending_ = false;  // input since the last sync flush
};

}  // namespace KaPaxIo
