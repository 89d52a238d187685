/*
 * Encodes a body in the chunked transfer coding over a wrapped output stream, from memory (Write)
 * or from a file (WriteFile). Bytes collect in the chunk buffer inside frame_; a full chunk gets
 * its hex size line placed just in front of it and its CR LF behind, and goes out in one write.
 * Runs of full chunks are framed back to back in the gather room and written together; from a file
 * they are either read straight into that room or, when large, passed down between separately
 * written size lines. headPending_, dataPending_ and fill_ are shared state: MakeSizeLinePending
 * and the fill/pending marks must be set before Send, which writes whatever they mark. Close turns
 * any buffered rest into a last data chunk, then writes the zero-size chunk, unless a file chunk
 * was given up.
 */
#include "KaNuvHttp/ChunkedOutputStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/ChunkedOutputStreamImpl.h"

namespace KaNuvHttp {

// size_ is declared before frame_ and gatherChunks_, so both may use it here; with a size of 8192
// a framed chunk takes 16 + 8192 + 2 = 8210 bytes and 262144 / 8210 gives 31 gathered chunks.
ChunkedOutputStreamImpl::ChunkedOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int size)
    : FilterOutputStreamImpl_t(out),
      head_{},
      size_(size < 1 ? ChunkedOutputStream::DefaultChunkBytes : std::min(size, MaxChunkBytes)),
      frame_(HeadTextBytes + size_ + 2),
      gatherChunks_(std::max(1, GatherBytes / (HeadTextBytes + size_ + 2))) {}

ChunkedOutputStreamImpl::~ChunkedOutputStreamImpl() = default;

void ChunkedOutputStreamImpl::MakeSizeLinePending(int size) {
    // For 4096 this gives "1000\r\n" and headLength_ 6; eight hex digits and CR LF always fit the
    // 16 bytes.
    headLength_ = std::snprintf(head_, sizeof head_, "%X\r\n", static_cast<unsigned>(size));
    headPending_ = 0;
}

void ChunkedOutputStreamImpl::SendHead() {
    // -1 means no size line waits, so the call writes nothing.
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
        // The head goes into the HeadTextBytes of room just before Data(), so head, data and CR LF
        // lie contiguous; without a pending head only data and CR LF are written.
        start -= headLength_;
        std::memcpy(start, head_, static_cast<size_t>(headLength_));
        NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf: " << KaPaxStr::String_t(head_, headLength_));
    }
    NUV_TRACE(GetHttpTracer, 9, "ChunkedOutputStream: SendBuf.2: " << KaPaxStr::String_t(data, length));
    // length is at most size_, and frame_ keeps two bytes past the data for this CR LF.
    data[length] = '\r';
    data[length + 1] = '\n';
    out_.Write(start, static_cast<int>(data + length + 2 - start));
    headPending_ = -1;
    headLength_ = 0;
}

char* ChunkedOutputStreamImpl::GatherRoom() {
    const size_t frameRoom = static_cast<size_t>(HeadTextBytes + size_ + 2);
    // Each slot is sized with HeadTextBytes, so count frames with their shorter real heads always
    // fit.
    if (!gather_) gather_ = std::make_unique_for_overwrite<char[]>(frameRoom * static_cast<size_t>(gatherChunks_));
    return gather_.get();
}

void ChunkedOutputStreamImpl::SendGathered(const char* data, int count) {
    char head[HeadTextBytes];
    // Every gathered chunk is full, so one size line serves them all.
    const int headLength = std::snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(size_));
    char* at = GatherRoom();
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

long long ChunkedOutputStreamImpl::SendGatheredFile(int fd, long long offset, int count) {
    char head[HeadTextBytes];
    const int headLength = std::snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(size_));
    // Frames are packed with the real head length, so the written bytes run without gaps.
    const size_t frame = static_cast<size_t>(headLength + size_ + 2);
    char* const room = GatherRoom();
    std::vector<iovec> places(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char* at = room + static_cast<size_t>(i) * frame;
        std::memcpy(at, head, static_cast<size_t>(headLength));
        places[static_cast<size_t>(i)] = iovec{at + headLength, static_cast<size_t>(size_)};
        at[headLength + size_] = '\r';
        at[headLength + size_ + 1] = '\n';
    }
    const long long read = ReadFileInto(fd, offset, places.data(), count);
    // Example: size_ 1000, count 3, 2500 bytes read gives whole 2, and the 500 bytes of the third
    // slot move to the chunk buffer.
    const int whole = static_cast<int>(read / size_);
    NUV_TRACE(GetHttpTracer, 9,
              "ChunkedOutputStream: " << whole << " chunks of " << size_ << " from a file in one write");
    if (whole > 0) out_.Write(room, static_cast<int>(frame * static_cast<size_t>(whole)));
    if (whole < count) {
        // The file ended: its last bytes wait, as a write of them would leave them.
        fill_ = static_cast<int>(read - static_cast<long long>(whole) * size_);
        std::memcpy(Data(), room + static_cast<size_t>(whole) * frame + headLength, static_cast<size_t>(fill_));
    }
    return read;
}

void ChunkedOutputStreamImpl::PassDownChunk(int fd, long long offset) {
    MakeSizeLinePending(size_);
    // The size line goes out alone before the file's bytes, so a short file cannot be taken back.
    SendHead();
    if (out_.WriteFile(fd, offset, size_) < size_) {
        // Nothing can end this chunk: the body is given up without its last chunk.
        open_ = false;
        // fill_ -1 keeps Close from writing a zero-size chunk after an incomplete one.
        fill_ = -1;
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ChunkFileEnded) << "ChunkedOutputStream");
    }
    out_.Write("\r\n", 2);
}

long long ChunkedOutputStreamImpl::WriteFile(int fd, long long offset, long long count) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::AlreadyClosed) << "ChunkedOutputStream");
    if (count <= 0) return 0;
    const int size = size_;
    long long done = 0;
    if (fill_ > 0) {
        // A partly filled chunk is topped up first, as by Write.
        const int want = static_cast<int>(std::min<long long>(count, size - fill_));
        iovec place{Data() + fill_, static_cast<size_t>(want)};
        const long long n = ReadFileInto(fd, offset, &place, 1);
        fill_ += static_cast<int>(n);
        done = n;
        if (n < want) return done;
        if (fill_ == size) {
            MakeSizeLinePending(size);
            dataPending_ = 0;
        }
    }
    // Writes the topped-up chunk when it became full; otherwise nothing is pending and no bytes go
    // out.
    Send();
    while (count - done >= size) {
        if (size >= PassDownChunkBytes) {
            PassDownChunk(fd, offset + done);
            done += size;
            continue;
        }
        // gatherChunks_ bounds each pass to one gather room's worth of frames.
        const int chunks = static_cast<int>(std::min<long long>((count - done) / size, gatherChunks_));
        const long long n = SendGatheredFile(fd, offset + done, chunks);
        done += n;
        // A short read means the file ended; SendGatheredFile has already kept the partial rest in
        // the chunk buffer.
        if (n < static_cast<long long>(chunks) * size) return done;
    }
    if (done < count) {
        // The rest waits in the chunk buffer (empty here), as after Write.
        iovec place{Data(), static_cast<size_t>(count - done)};
        const long long n = ReadFileInto(fd, offset + done, &place, 1);
        fill_ = static_cast<int>(n);
        done += n;
    }
    return done;
}

void ChunkedOutputStreamImpl::Send() {
    // Nothing in the chunk buffer is due, but a size line alone may still be.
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
    // A full buffer never stays here, as it is marked pending and sent, so only a partial one is
    // topped up.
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
        // Example: size 4096, fill_ 1000, length 10000 tops up 3096 bytes and sends that chunk,
        // sends one more chunk framed alone (6904 / 4096 is 1), and leaves 2808 bytes with fill_
        // 2808.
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
    // A partly filled chunk buffer is not due, so its bytes stay until the chunk fills or Close.
    if (headPending_ != -1) Send();
    FilterOutputStreamImpl_t::Flush();
}

void ChunkedOutputStreamImpl::Close() {
    if (!open_) return;
    // The buffered rest becomes a final chunk of its own size.
    if (dataPending_ == -1 && fill_ > 0) {
        MakeSizeLinePending(fill_);
        dataPending_ = 0;
    }
    try {
        // Failures are swallowed so that the last chunk is still tried and the wrapped stream is
        // still closed.
        Send();
    } catch (...) {
    }
    if (fill_ != -1) {
        dataPending_ = -1;
        fill_ = -1;
        // The zero-size chunk and the empty line ending the trailer go out as a head with no data;
        // six bytes copy the terminating NUL, five are written.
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

// Uses the default chunk size; the other constructor takes a size, clamped as the implementation's
// constructor does.
ChunkedOutputStream::ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream)
    : KaPaxIo::FilterOutputStream_t(new ChunkedOutputStreamImpl(stream, DefaultChunkBytes)) {}

ChunkedOutputStream::ChunkedOutputStream(const KaPaxIo::OutputStream_t& stream, int size)
    : KaPaxIo::FilterOutputStream_t(new ChunkedOutputStreamImpl(stream, size)) {}

ChunkedOutputStream::~ChunkedOutputStream() = default;

}  // namespace KaNuvHttp
