#include "KaPaxIo/InflaterInputStreamImpl_t.h"
#include <algorithm>
#include <cstring>
#include "KaPaxIo/IOException_t.h"

namespace KaPaxIo {

namespace {
constexpr int InSize = 16384;
constexpr int OutSize = 16384;

[[noreturn]] void Corrupt(const z_stream& zs) {
    std::string text = "InflaterInputStream: corrupt compressed data";
    if (zs.msg) (text += ": ") += zs.msg;
    throw IOException_t(text.c_str());
}
}  // namespace

InflaterInputStreamImpl_t::InflaterInputStreamImpl_t(const InputStream_t& in)
    : FilterInputStreamImpl_t(in),
      in_buf_(std::make_unique<char[]>(InSize)),
      out_buf_(std::make_unique<char[]>(OutSize)) {
    // 15 + 32: a gzip or a zlib header, recognised automatically.
    if (inflateInit2(&zs_, 15 + 32) != Z_OK)
        throw IOException_t("InflaterInputStream: cannot initialise the decompressor");
    rdPtr_ = rdEnd_ = out_buf_.get();
}

InflaterInputStreamImpl_t::~InflaterInputStreamImpl_t() { inflateEnd(&zs_); }

void InflaterInputStreamImpl_t::DropHead() {
    keepingHead_ = false;
    std::string().swap(head_);
}

bool InflaterInputStreamImpl_t::ReadInput() {
    for (int i = 0; i < MaxEmptyReads; ++i) {
        const int r = in_.Read(in_buf_.get(), InSize);
        if (r < 0) return false;
        if (r > 0) {
            zs_.next_in = reinterpret_cast<Bytef*>(in_buf_.get());
            zs_.avail_in = static_cast<uInt>(r);
            if (!sawInput_) {
                sawInput_ = true;
                gzipMember_ = static_cast<unsigned char>(in_buf_[0]) == 0x1f;
            }
            if (keepingHead_ && head_.size() + static_cast<size_t>(r) <= static_cast<size_t>(InSize)) {
                head_.append(in_buf_.get(), static_cast<size_t>(r));
            } else {
                DropHead();
            }
            return true;
        }
    }
    throw IOException_t("InflaterInputStream: the wrapped stream delivers no data");
}

// After the end of a gzip member another one may follow (as `cat a.gz b.gz` gives).
// Anything else after the end of the data is ignored.
bool InflaterInputStreamImpl_t::StartNextMember() {
    if (!gzipMember_) return false;
    if (zs_.avail_in == 0 && !ReadInput()) return false;
    if (static_cast<unsigned char>(zs_.next_in[0]) != 0x1f) return false;
    if (inflateReset(&zs_) != Z_OK) Corrupt(zs_);
    gzipMember_ = true;
    return true;
}

int InflaterInputStreamImpl_t::Inflate(char* out, int length) {
    if (closed_) throw IOException_t("InflaterInputStream is already closed.");
    int stalls = 0;
    while (!finished_) {
        if (zs_.avail_in == 0 && !ReadInput()) {
            // No data at all is taken as an empty body; data that stops early is an error.
            if (!sawInput_) {
                finished_ = true;
                break;
            }
            throw IOException_t("InflaterInputStream: unexpected end of the compressed data");
        }
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        zs_.avail_out = static_cast<uInt>(length);
        const uInt inBefore = zs_.avail_in;
        int rc = inflate(&zs_, Z_NO_FLUSH);
        const int produced = length - static_cast<int>(zs_.avail_out);
        if (rc == Z_DATA_ERROR && !rawTried_ && zs_.total_out == 0 && keepingHead_) {
            // Neither a gzip nor a zlib header: read the same bytes again as raw deflate. All
            // bytes read so far are kept for this, so the outcome does not depend on how the
            // wrapped stream cut them into reads.
            rawTried_ = true;
            if (inflateReset2(&zs_, -15) != Z_OK) Corrupt(zs_);
            std::memcpy(in_buf_.get(), head_.data(), head_.size());
            zs_.next_in = reinterpret_cast<Bytef*>(in_buf_.get());
            zs_.avail_in = static_cast<uInt>(head_.size());
            DropHead();
            continue;
        }
        if (zs_.total_out > 0) DropHead();
        switch (rc) {
            case Z_OK:
                if (produced == 0 && inBefore == zs_.avail_in && ++stalls > 2) Corrupt(zs_);
                break;
            case Z_STREAM_END:
                if (!StartNextMember()) finished_ = true;
                break;
            case Z_BUF_ERROR:
                // No progress with input at hand and room for output: the data is bad.
                if (zs_.avail_in > 0 && inBefore == zs_.avail_in && produced == 0) Corrupt(zs_);
                break;
            default: Corrupt(zs_);
        }
        if (produced > 0) return produced;
    }
    return -1;
}

int InflaterInputStreamImpl_t::Read(char* buffer, int length) {
    if (length <= 0) return 0;
    int n = static_cast<int>(rdEnd_ - rdPtr_);
    if (n == 0) {
        if (length >= OutSize) return Inflate(buffer, length);
        const int r = Inflate(out_buf_.get(), OutSize);
        if (r < 0) return -1;
        rdPtr_ = out_buf_.get();
        rdEnd_ = out_buf_.get() + r;
        n = r;
    }
    const int take = std::min(n, length);
    std::memcpy(buffer, rdPtr_, static_cast<size_t>(take));
    rdPtr_ += take;
    return take;
}

int InflaterInputStreamImpl_t::ReadByteSlow() {
    if (rdPtr_ >= rdEnd_) {
        const int r = Inflate(out_buf_.get(), OutSize);
        if (r < 0) return -1;
        rdPtr_ = out_buf_.get();
        rdEnd_ = out_buf_.get() + r;
    }
    return static_cast<unsigned char>(*rdPtr_++);
}

int InflaterInputStreamImpl_t::Available() {
    const int n = static_cast<int>(rdEnd_ - rdPtr_);
    if (n == 0 && finished_) return -1;
    return n;
}

void InflaterInputStreamImpl_t::Close() {
    if (closed_) return;
    closed_ = true;
    rdPtr_ = rdEnd_ = out_buf_.get();
    in_.Close();
}

}  // namespace KaPaxIo
