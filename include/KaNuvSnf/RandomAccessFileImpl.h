// The open data file behind RandomAccessFile: a descriptor opened through the process's
// KaPaxIo::FileSystem_i and one buffer of its own, used for reading or for writing at a time.
#pragma once
#include <cstdint>
#include <utility>
#include <string>
#include <vector>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvSnf {

class RandomAccessFileImpl : public KaPaxRef::RefCounted_t {
public:
    // Bytes held back before they go to the operating system, and read ahead.
    static constexpr int BufferBytes = 64 * 1024;
    // Longest framed byte array or string: its length is a signed 16-bit number.
    static constexpr int MaxFramedBytes = 32767;

    RandomAccessFileImpl(const char* path, const char* mode);
    ~RandomAccessFileImpl() override;
    void DestroyThis() override { delete this; }

    void Close();
    void Flush();
    // Hands the held bytes to the operating system without a sync: they survive the process, not a
    // power cut. A failure throws as Flush does.
    void WriteOut();
    long Length();
    int GetFD();
    long GetFilePointer();
    std::uint64_t CurrentOffset();
    void Seek(long pos);
    void SeekToEnd();
    int SkipBytes(int n);
    void Truncate(long length);
    void Write(const char* data, int len);
    int Read(char* buf, int len);

    // Big-endian integers of 1, 2, 4 or 8 bytes.
    void WriteBigEndian(std::uint64_t v, int width);
    // False at the end of the file, also when it ends inside the value (its bytes are then consumed).
    bool ReadBigEndian(std::uint64_t& v, int width);
    void WriteFramed(const char* data, int len);
    // -1 at the end of the file (also inside the bytes), else the length; `valueForm` picks message 163
    // over 162 for a negative length.
    int ReadFramed(KaPaxArray::CharArray_t& out, bool valueForm);

    bool SyncsOnFlush() const noexcept { return syncOnFlush_; }

private:
    enum class LastOp { None, Write, Read };

    void CheckOpen(const char* operation) const;
    void BeforeWrite();
    void BeforeRead();
    // Writes the held bytes at their place; they are dropped either way. Returns 0 or errno.
    int WriteOutBuffer() noexcept;
    // The same, throwing 157 with errno.
    void WriteOutOrThrow();
    // The held bytes out, then the sync when asked for and due. Returns 0 or errno.
    int FlushAndSync() noexcept;
    void DropReadAhead() noexcept;
    int ReadFully(char* buf, int len);
    [[noreturn]] void ThrowFlushFailed(const char* operation, int err) const;

    std::string path_;
    KaPaxIo::FsDescriptor_t fd_;
    bool open_ = false;
    LastOp lastOp_ = LastOp::None;
    bool syncOnFlush_ = false;
    // Bytes written to the operating system since the last sync.
    bool unsynced_ = false;

    long pos_ = 0;
    std::vector<char> buf_;
    // In write mode: buf_[0, held_) goes to bufStart_. In read mode: buf_[0, held_) is the file
    // from bufStart_ on.
    long bufStart_ = 0;
    int held_ = 0;
    bool dirty_ = false;
};

}  // namespace KaNuvSnf
