// Encoder of the chunked transfer coding. Data collects in a chunk buffer until a
// whole chunk is there. Each chunk goes to the wrapped stream in one write, its size
// line in front of it (full chunks of a large write are copied in behind their size
// line, the CR LF that ends it behind), so that a large body moves in large writes and
// a flush between chunks has nothing left to send. A write of several full chunks sends
// them framed one after the other in one write of up to GatherBytes, before it returns.
#pragma once
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterOutputStreamImpl_t.h"

namespace KaNuvHttp {

class ChunkedOutputStreamImpl : public KaPaxIo::FilterOutputStreamImpl_t {
public:
    // Larger chunk sizes are cut to this, which bounds the chunk buffer.
    static constexpr int MaxChunkBytes = 16 * 1024 * 1024;
    // A size line of up to eight hexadecimal digits with its CR LF, and room to spare.
    static constexpr int HeadTextBytes = 16;
    // The most bytes of framed full chunks a large write hands on in one piece: every chunk
    // costs one write to the wrapped stream (a system call on a socket) otherwise.
    static constexpr int GatherBytes = 256 * 1024;
    // Full chunks at least this large pass a file's bytes down between their size lines, so that
    // the lowest layer moves them without a copy (sendfile on a socket); smaller ones are read from
    // the file straight into their place in the framed room and written from there, since a
    // system call or two per chunk cost more than the copy they save.
    static constexpr int PassDownChunkBytes = 64 * 1024;

    // `size` below 1 gives ChunkedOutputStream::DefaultChunkBytes.
    ChunkedOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int size);
    ~ChunkedOutputStreamImpl() override;

    void Write(const char* data, int length) override;
    // The same bytes on the wire as Write with the file's bytes. A file that ends inside a chunk
    // whose size line went out (one passed down) leaves the body unfinishable: the stream throws
    // IOException_t and is closed without its last chunk.
    long long WriteFile(int fd, long long offset, long long count) override;
    void Flush() override;
    void Close() override;

    int GetChunkSize() const noexcept { return size_; }

private:
    void MakeSizeLinePending(int size);
    void SendHead();
    void Send();
    // Writes the pending head, the `length` bytes at Data() and the CR LF that ends the
    // chunk as one piece (the room for head and CR LF lies around the data in frame_).
    void SendFramed(int length);
    char* Data() noexcept { return frame_.GetData() + HeadTextBytes; }
    // Writes `count` full chunks of `data`, each framed, in one write.
    void SendGathered(const char* data, int count);
    // Writes `count` full chunks of the file from `offset`, each framed, in one write, read into
    // their places; the bytes read. Of a file that ends first, the whole chunks go and the rest
    // waits in the chunk buffer, as after Write.
    long long SendGatheredFile(int fd, long long offset, int count);
    // One full chunk of the file: its size line, the file's bytes passed down, its CR LF.
    void PassDownChunk(int fd, long long offset);
    // The room of SendGathered, made at first use.
    char* GatherRoom();

    char head_[HeadTextBytes];
    // -1, or 0 when head_[0..headLength_) waits to be written.
    int headPending_ = -1;
    int headLength_ = 0;
    int size_;
    // Room for a head, the chunk's data, and its CR LF.
    KaPaxArray::CharArray_t frame_;
    // Full chunks that fit in GatherBytes framed (at least 1), and their room, made at the
    // first write that has two of them.
    int gatherChunks_;
    std::unique_ptr<char[]> gather_;
    // -1, or 0 when the whole buffer content is due as one chunk.
    int dataPending_ = -1;
    // Bytes in the chunk buffer; -1 once the last chunk has been written.
    int fill_ = 0;
    bool open_ = true;
};

}  // namespace KaNuvHttp
