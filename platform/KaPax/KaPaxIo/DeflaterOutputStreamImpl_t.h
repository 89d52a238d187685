// Compresses what is written to it onto the wrapped stream. The default format is
// gzip (RFC 1952), what HTTP peers expect for the "gzip" content coding.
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

    void Write(const char* data, int length) override;
    // Makes everything written so far decodable by the peer (a zlib sync flush),
    // then flushes the wrapped stream.
    void Flush() override;
    // Ends the compressed stream and closes the wrapped stream.
    void Close() override;

private:
    void Deflate(int flush);

    z_stream zs_{};
    std::unique_ptr<char[]> out_buf_;
    bool closed_ = false;
    bool pending_ = false;  // input since the last sync flush
};

}  // namespace KaPaxIo
