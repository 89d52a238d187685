#include "KaNuvHttp/ChunkedOutputStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/ChunkedOutputStreamImpl.h"

namespace KaNuvHttp {

ChunkedOutputStreamImpl::ChunkedOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int size)
    : FilterOutputStreamImpl_t(out),
      head_{},
      chunk_(size < 1 ? ChunkedOutputStream::DefaultChunkBytes : std::min(size, MaxChunkBytes)) {}

ChunkedOutputStreamImpl::~ChunkedOutputStreamImpl() = default;

void ChunkedOutputStreamImpl::MakeSizeLinePending(int size) {
    int n = std::snprintf(head_ + headOffset_, sizeof head_ - static_cast<size_t>(headOffset_), "%X\r\n",
                          static_cast<unsigned>(size));
    headLength_ = headOffset_ + n;
    headPending_ = 0;
}

void ChunkedOutputStreamImpl::MakeCrLfPending(int nextOffset) {
    head_[0] = '\r';
    head_[1] = '\n';
    head_[2] = '\0';
    headLength_ = 2;
    headPending_ = 0;
    headOffset_ = nextOffset;
}

void ChunkedOutputStreamImpl::SendHead() {
    if (headPending_ == -1) return;
    NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf: " << KaPaxStr::String_t(head_, headLength_));
    out_.Write(head_, headLength_);
    headPending_ = -1;
    headOffset_ = 0;
    headLength_ = 0;
}

void ChunkedOutputStreamImpl::Send() {
    SendHead();
    if (dataPending_ != -1) {
        NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf.2: " << KaPaxStr::String_t(chunk_.GetData(), fill_));
        if (fill_ > 0) out_.Write(chunk_.GetData(), fill_);
        dataPending_ = -1;
        fill_ = 0;
        MakeCrLfPending(0);
        SendHead();
    }
}

void ChunkedOutputStreamImpl::Write(const char* data, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedOutputStream");
    if (length <= 0 || !data) {
        NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: Write.1(" << 0 << "): 0");
        return;
    }
    const int size = chunk_.GetLength();
    int taken = 0;
    if (fill_ > 0 && fill_ < size) {
        taken = std::min(length, size - fill_);
        std::memcpy(chunk_.GetData() + fill_, data, static_cast<size_t>(taken));
        fill_ += taken;
        if (fill_ == size) {
            MakeSizeLinePending(size);
            dataPending_ = 0;
        }
    }
    Send();
    while (length - taken >= size) {
        MakeSizeLinePending(size);
        Send();
        NUV_TRACE(GetHttpTracer, 9,
                  "ChunkedOutputStream: " << static_cast<void*>(this) << " Write.1(" << length << "): " << taken << " '"
                                          << KaPaxStr::String_t(data + taken, size) << "'");
        out_.Write(data + taken, size);
        taken += size;
        MakeCrLfPending(2);
    }
    if (taken < length) {
        // The buffer is empty here: a partly filled one was topped up and sent above.
        std::memcpy(chunk_.GetData() + fill_, data + taken, static_cast<size_t>(length - taken));
        fill_ += length - taken;
        taken = length;
    }
    NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: Write.2(" << length << "): " << taken);
}

void ChunkedOutputStreamImpl::Flush() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedOutputStream");
    if (headPending_ != -1) Send();
    FilterOutputStreamImpl_t::Flush();
}

void ChunkedOutputStreamImpl::Close() {
    if (!open_) return;
    if (dataPending_ == -1 && fill_ > 0) {
        MakeSizeLinePending(fill_);
        dataPending_ = 0;
    }
    try {
        Send();
    } catch (...) {
    }
    if (fill_ != -1) {
        dataPending_ = -1;
        fill_ = -1;
        std::memcpy(head_, "0\r\n\r\n", 6);
        headLength_ = 5;
        headPending_ = 0;
        headOffset_ = 0;
        try {
            Send();
        } catch (...) {
        }
    }
    open_ = false;
    FilterOutputStreamImpl_t::Close();
}

ChunkedOutputStream::ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream)
    : KaPaxIo::FilterOutputStream_t(new ChunkedOutputStreamImpl(stream, DefaultChunkBytes)) {}

ChunkedOutputStream::ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream, int size)
    : KaPaxIo::FilterOutputStream_t(new ChunkedOutputStreamImpl(stream, size)) {}

ChunkedOutputStream::~ChunkedOutputStream() = default;

}  // namespace KaNuvHttp
