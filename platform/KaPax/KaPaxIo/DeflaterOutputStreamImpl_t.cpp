/*
 * Compresses written bytes with zlib onto the wrapped stream and reuses compressors through a
 * mutex-guarded pool. The constructor takes an idle compressor whose level and window bits match,
 * or builds a new one. Write feeds input through Deflate with no flush. Flush makes a sync flush
 * only when input came since the last one, and Close finishes the stream. Release resets the
 * compressor and returns it to the pool, and both Close and the destructor call it; only the first
 * call has an effect, since it empties compressor_.
 */
#include "KaPaxIo/DeflaterOutputStreamImpl_t.h"
#include <mutex>
#include <vector>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

namespace {
// Size of each compressor's output buffer; Deflate drains zlib into it and writes each chunk on
// before refilling it.
constexpr int OutSize = 16384;
}

// One zlib compressor with its output buffer and the settings it was made with.
struct DeflaterOutputStreamImpl_t::Compressor {
    Compressor(int level, int windowBits) : level(level), windowBits(windowBits) {
        if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw IOException_t("DeflaterOutputStream: cannot initialise the compressor");
    }
    ~Compressor() { deflateEnd(&zs); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    z_stream zs{};
    // Level and window bits are kept so the pool can match this compressor to a later stream with
    // the same settings.
    const int level;
    const int windowBits;
    std::unique_ptr<char[]> out = std::make_unique<char[]>(OutSize);
};

namespace {

struct CompressorPool {
    std::mutex mutex;
    std::vector<std::unique_ptr<DeflaterOutputStreamImpl_t::Compressor>> idle;
};

// Never destroyed: a stream closed while the process exits still finds it.
CompressorPool& Pool() {
    static CompressorPool* pool = new CompressorPool;
    return *pool;
}

}  // namespace

size_t DeflaterOutputStreamImpl_t::PooledCompressors() {
    CompressorPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.idle.size();
}

DeflaterOutputStreamImpl_t::DeflaterOutputStreamImpl_t(const OutputStream_t& out, int level, Format_t format)
    : FilterOutputStreamImpl_t(out) {
    if (level < -1 || level > 9)
        throw KaPaxMsg::IllegalArgumentError_t("DeflaterOutputStream: compression level outside -1..9");
    // Window bits 15 give a 32 KiB window. Adding 16 makes zlib write a gzip header and trailer,
    // and a negative value writes raw deflate with neither.
    const int windowBits = format == Gzip ? 15 + 16 : format == Raw ? -15 : 15;
    {
        CompressorPool& pool = Pool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        // Searches from the back, the most recently pooled first; std::next(it).base() turns the
        // reverse iterator into the forward iterator of the same element for erase.
        for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
            if ((*it)->level == level && (*it)->windowBits == windowBits) {
                compressor_ = std::move(*it);
                pool.idle.erase(std::next(it).base());
                break;
            }
        }
    }
    // No matching idle compressor: build one, which throws IOException_t if zlib cannot initialise
    // it.
    if (!compressor_) compressor_ = std::make_unique<Compressor>(level, windowBits);
    zs_ = &compressor_->zs;
    out_buf_ = compressor_->out.get();
}

DeflaterOutputStreamImpl_t::~DeflaterOutputStreamImpl_t() { Release(); }

void DeflaterOutputStreamImpl_t::Release() {
    if (!compressor_) return;
    zs_ = nullptr;
    out_buf_ = nullptr;
    // Moved out first, so compressor_ is empty even when the reset fails and the compressor is
    // freed on return.
    std::unique_ptr<Compressor> done = std::move(compressor_);
    // Reset, it starts the next stream as a new one; one that cannot be reset is freed.
    if (deflateReset(&done->zs) != Z_OK) return;
    // Drops the pointer into the last caller's data, so a pooled compressor refers to none of it.
    done->zs.next_in = nullptr;
    done->zs.avail_in = 0;
    CompressorPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // With the pool full, `done` frees this compressor as it goes out of scope.
    if (pool.idle.size() < MaxPooledCompressors) pool.idle.push_back(std::move(done));
}

// Loops until zlib reports the end of the stream, or has taken all input and still has room, or
// makes no progress. Each pass points zlib at the whole buffer again and writes what it produced
// to the wrapped stream.
void DeflaterOutputStreamImpl_t::Deflate(int flush) {
    for (;;) {
        zs_->next_out = reinterpret_cast<Bytef*>(out_buf_);
        zs_->avail_out = OutSize;
        const int rc = deflate(zs_, flush);
        if (rc == Z_STREAM_ERROR) throw IOException_t("DeflaterOutputStream: compressor failure");
        const int produced = OutSize - static_cast<int>(zs_->avail_out);
        if (produced > 0) out_.Write(out_buf_, produced);
        if (rc == Z_STREAM_END) return;
        // A full output buffer means zlib may hold more; otherwise all input is taken.
        if (zs_->avail_out != 0 && zs_->avail_in == 0) return;
        // Z_BUF_ERROR with nothing produced means zlib can make no progress, and another pass
        // would loop forever.
        if (rc == Z_BUF_ERROR && produced == 0) return;
    }
}

void DeflaterOutputStreamImpl_t::Write(const char* data, int length) {
    if (closed_) throw IOException_t("DeflaterOutputStream is already closed.");
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("DeflaterOutputStream::Write: negative length");
    if (length == 0) return;
    // zlib's next_in is not const, but deflate only reads through it.
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_->avail_in = static_cast<uInt>(length);
    Deflate(Z_NO_FLUSH);
    zs_->next_in = nullptr;
    zs_->avail_in = 0;
    // Tells Flush a sync flush is due; a zero-length Write returns earlier and leaves this flag
    // alone.
    pending_ = true;
}

void DeflaterOutputStreamImpl_t::Flush() {
    if (closed_) throw IOException_t("DeflaterOutputStream is already closed.");
    // Skipped when nothing was written since the last sync flush, so repeated Flush calls add no
    // empty sync blocks.
    if (pending_) {
        Deflate(Z_SYNC_FLUSH);
        pending_ = false;
    }
    out_.Flush();
}

void DeflaterOutputStreamImpl_t::Close() {
    if (closed_) return;
    // Set before finishing, so a throw below still leaves the stream closed and a second Close
    // returns at once.
    closed_ = true;
    try {
        Deflate(Z_FINISH);
    } catch (...) {
        Release();
        try {
            out_.Close();
        } catch (...) {
        }
        throw;
    }
    Release();
    out_.Close();
}

}  // namespace KaPaxIo
