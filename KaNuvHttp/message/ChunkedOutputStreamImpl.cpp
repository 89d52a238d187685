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
      size_(size < 1 ? ChunkedOutputStream::DefaultChunkBytes : std::min(size, MaxChunkBytes)),
      frame_(HeadTextBytes + size_ + 2),
      gatherChunks_(std::max(1, GatherBytes / (HeadTextBytes + size_ + 2))) {}

ChunkedOutputStreamImpl::~ChunkedOutputStreamImpl() = default;

void ChunkedOutputStreamImpl::MakeSizeLinePending(int size) {
    headLength_ = std::snprintf(head_, sizeof head_, "%X\r\n", static_cast<unsigned>(size));
    headPending_ = 0;
}

void ChunkedOutputStreamImpl::SendHead() {
    if (headPending_ == -1) return;
    NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf: " << KaPaxStr::String_t(head_, headLength_));
    out_.Write(head_, headLength_);
    headPending_ = -1;
    headLength_ = 0;
}

void ChunkedOutputStreamImpl::SendFramed(int length) {
    char* data = Data();
    char* start = data;
    if (headPending_ != -1) {
        start -= headLength_;
        std::memcpy(start, head_, static_cast<size_t>(headLength_));
        NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf: " << KaPaxStr::String_t(head_, headLength_));
    }
    NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf.2: " << KaPaxStr::String_t(data, length));
    data[length] = '\r';
    data[length + 1] = '\n';
    out_.Write(start, static_cast<int>(data + length + 2 - start));
    headPending_ = -1;
    headLength_ = 0;
}

void ChunkedOutputStreamImpl::SendGathered(const char* data, int count) {
    const size_t frameRoom = static_cast<size_t>(HeadTextBytes + size_ + 2);
    if (!gather_) gather_ = std::make_unique_for_overwrite<char[]>(frameRoom * static_cast<size_t>(gatherChunks_));
    char head[HeadTextBytes];
    const int headLength = std::snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(size_));
    char* at = gather_.get();
    for (int i = 0; i < count; ++i) {
        std::memcpy(at, head, static_cast<size_t>(headLength));
        at += headLength;
        std::memcpy(at, data + static_cast<size_t>(i) * static_cast<size_t>(size_), static_cast<size_t>(size_));
        at += size_;
        *at++ = '\r';
        *at++ = '\n';
    }
    NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: " << count << " chunks of " << size_ << " in one write");
    out_.Write(gather_.get(), static_cast<int>(at - gather_.get()));
}

void ChunkedOutputStreamImpl::Send() {
    if (dataPending_ == -1) {
        SendHead();
        return;
    }
    SendFramed(fill_);
    dataPending_ = -1;
    fill_ = 0;
}

void ChunkedOutputStreamImpl::Write(const char* data, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedOutputStream");
    if (length <= 0 || !data) {
        NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: Write.1(" << 0 << "): 0");
        return;
    }
    const int size = size_;
    int taken = 0;
    if (fill_ > 0 && fill_ < size) {
        taken = std::min(length, size - fill_);
        std::memcpy(Data() + fill_, data, static_cast<size_t>(taken));
        fill_ += taken;
        if (fill_ == size) {
            MakeSizeLinePending(size);
            dataPending_ = 0;
        }
    }
    Send();
    while (length - taken >= size) {
        const int chunks = std::min((length - taken) / size, gatherChunks_);
        if (chunks >= 2) {
            SendGathered(data + taken, chunks);
            taken += chunks * size;
            continue;
        }
        MakeSizeLinePending(size);
        NUV_TRACE(GetHttpTracer, 9,
                  "ChunkedOutputStream: " << static_cast<void*>(this) << " Write.1(" << length << "): " << taken);
        // A copy behind the size line costs far less than a second write.
        std::memcpy(Data(), data + taken, static_cast<size_t>(size));
        SendFramed(size);
        taken += size;
    }
    if (taken < length) {
        // The buffer is empty here: a partly filled one was topped up and sent above.
        std::memcpy(Data() + fill_, data + taken, static_cast<size_t>(length - taken));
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
