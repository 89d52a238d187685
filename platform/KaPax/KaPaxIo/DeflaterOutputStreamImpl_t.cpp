#include "KaPaxIo/DeflaterOutputStreamImpl_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

namespace {
constexpr int OutSize = 16384;
}

DeflaterOutputStreamImpl_t::DeflaterOutputStreamImpl_t(const OutputStream_t& out, int level, Format_t format)
    : FilterOutputStreamImpl_t(out), out_buf_(std::make_unique<char[]>(OutSize)) {
    if (level < -1 || level > 9)
        throw KaPaxMsg::IllegalArgumentError_t("DeflaterOutputStream: compression level outside -1..9");
    const int windowBits = format == Gzip ? 15 + 16 : format == Raw ? -15 : 15;
    if (deflateInit2(&zs_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw IOException_t("DeflaterOutputStream: cannot initialise the compressor");
}

DeflaterOutputStreamImpl_t::~DeflaterOutputStreamImpl_t() {
    if (!closed_) deflateEnd(&zs_);
}

void DeflaterOutputStreamImpl_t::Deflate(int flush) {
    for (;;) {
        zs_.next_out = reinterpret_cast<Bytef*>(out_buf_.get());
        zs_.avail_out = OutSize;
        const int rc = deflate(&zs_, flush);
        if (rc == Z_STREAM_ERROR) throw IOException_t("DeflaterOutputStream: compressor failure");
        const int produced = OutSize - static_cast<int>(zs_.avail_out);
        if (produced > 0) out_.Write(out_buf_.get(), produced);
        if (rc == Z_STREAM_END) return;
        // A full output buffer means zlib may hold more; otherwise all input is taken.
        if (zs_.avail_out != 0 && zs_.avail_in == 0) return;
        if (rc == Z_BUF_ERROR && produced == 0) return;
    }
}

void DeflaterOutputStreamImpl_t::Write(const char* data, int length) {
    if (closed_) throw IOException_t("DeflaterOutputStream is already closed.");
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("DeflaterOutputStream::Write: negative length");
    if (length == 0) return;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(length);
    Deflate(Z_NO_FLUSH);
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    pending_ = true;
}

void DeflaterOutputStreamImpl_t::Flush() {
    if (closed_) throw IOException_t("DeflaterOutputStream is already closed.");
    if (pending_) {
        Deflate(Z_SYNC_FLUSH);
        pending_ = false;
    }
    out_.Flush();
}

void DeflaterOutputStreamImpl_t::Close() {
    if (closed_) return;
    closed_ = true;
    try {
        Deflate(Z_FINISH);
    } catch (...) {
        deflateEnd(&zs_);
        try {
            out_.Close();
        } catch (...) {
        }
        throw;
    }
    deflateEnd(&zs_);
    out_.Close();
}

}  // namespace KaPaxIo
