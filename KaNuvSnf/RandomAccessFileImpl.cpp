/*
 * Provides a buffered random-access file over the current FileSystem_i, using positional reads and
 * writes. A single buffer buf_ serves either as write-back (while dirty_ is set) or as read-ahead.
 * bufStart_ is the file offset of buf_[0], held_ is the count of valid bytes, and pos_ is the
 * logical position. lastOp_ switches the buffer's role: a read after a write first pushes the
 * pending bytes to disk, and a write after a read discards clean read-ahead. Seek, SeekToEnd,
 * SkipBytes and Truncate each write out pending data before moving or cutting.
 */
#include "KaNuvSnf/RandomAccessFileImpl.h"
#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/SnfSettings.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;

RandomAccessFileImpl::RandomAccessFileImpl(const char* path, const char* mode) {
    // A null mode is rejected, as is any mode other than exactly "r" or "rw".
    const bool readOnly = mode && std::strcmp(mode, "r") == 0;
    if (!readOnly && !(mode && std::strcmp(mode, "rw") == 0))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, SnfBuf, Messages::Error(Messages::SnfIllegalOpenMode));
    path_ = path ? path : "";
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    // Only "rw" adds O_CREAT, creating the file with owner-only permissions 0600.
    const int fd = fs.Open(path_.c_str(), readOnly ? O_RDONLY : O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        const int err = errno;
        NUV_THROW(KaPaxIo::FileNotFoundException_t, SnfBuf, Messages::Error(Messages::SnfOpenFailed) << path_ << err);
    }
    fd_ = KaPaxIo::FsDescriptor_t(fs, fd);
    // Read at each open: a file keeps what it found then.
    syncOnFlush_ = SyncFilesOnFlush();
    buf_.resize(BufferBytes);
    open_ = true;
}

RandomAccessFileImpl::~RandomAccessFileImpl() {
    try {
        Close();
    } catch (...) {
        // A destructor reports nothing; Close has traced the failure.
    }
}

void RandomAccessFileImpl::CheckOpen(const char* operation) const {
    if (!open_) NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfFileClosed) << operation);
}

void RandomAccessFileImpl::ThrowFlushFailed(const char* operation, int err) const {
    NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfFlushFailed) << operation << path_ << err);
}

// Returns 0 or the errno of the failed write. dirty_ and held_ are cleared before writing, so a
// failed write is not repeated by a later call.
int RandomAccessFileImpl::WriteOutBuffer() noexcept {
    if (!dirty_) return 0;
    dirty_ = false;
    const int n = std::exchange(held_, 0);
    if (n == 0) return 0;
    KaPaxIo::FileSystem_i& fs = fd_.Fs();
    // Marks that data reached the file since the last sync, which lets FlushAndSync decide whether
    // fdatasync is needed.
    unsynced_ = true;
    return fs.WriteAllAt(fd_.Get(), buf_.data(), static_cast<size_t>(n), bufStart_) < 0 ? errno : 0;
}

void RandomAccessFileImpl::WriteOutOrThrow() {
    if (const int err = WriteOutBuffer(); err != 0)
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << err);
}

// A dirty buffer holds unwritten data and is kept; only clean read-ahead is dropped.
void RandomAccessFileImpl::DropReadAhead() noexcept {
    if (!dirty_) held_ = 0;
}

void RandomAccessFileImpl::BeforeWrite() {
    if (lastOp_ == LastOp::Read) DropReadAhead();
    lastOp_ = LastOp::Write;
}

void RandomAccessFileImpl::BeforeRead() {
    if (lastOp_ == LastOp::Write) WriteOutOrThrow();
    lastOp_ = LastOp::Read;
}

// A clean buffer is restarted at pos_ before the copy. Each pass copies up to the free space and
// writes out when full. For example, with 3 bytes free and len 5, 3 bytes fill and flush the
// buffer, and 2 bytes start a new buffer at the advanced pos_.
void RandomAccessFileImpl::Write(const char* data, int len) {
    CheckOpen("RandomAccessFile::Write");
    BeforeWrite();
    while (len > 0) {
        if (!dirty_) {
            held_ = 0;
            bufStart_ = pos_;
            dirty_ = true;
        }
        const int n = std::min(len, BufferBytes - held_);
        std::memcpy(buf_.data() + held_, data, static_cast<size_t>(n));
        held_ += n;
        pos_ += n;
        data += n;
        len -= n;
        if (held_ == BufferBytes) WriteOutOrThrow();
    }
}

// Copies from the buffer while pos_ lies inside [bufStart_, bufStart_ + held_). Otherwise it
// refills one whole buffer at pos_. It returns less than len only when a read returns 0 at the
// end, and it throws on a read error.
int RandomAccessFileImpl::ReadFully(char* buf, int len) {
    KaPaxIo::FileSystem_i& fs = fd_.Fs();
    int done = 0;
    while (done < len) {
        if (held_ > 0 && pos_ >= bufStart_ && pos_ < bufStart_ + held_) {
            const int offset = static_cast<int>(pos_ - bufStart_);
            const int n = std::min(len - done, held_ - offset);
            std::memcpy(buf + done, buf_.data() + offset, static_cast<size_t>(n));
            done += n;
            pos_ += n;
            continue;
        }
        held_ = 0;
        bufStart_ = pos_;
        const ssize_t r = fs.ReadAt(fd_.Get(), buf_.data(), static_cast<size_t>(BufferBytes), pos_);
        if (r < 0) {
            const int err = errno;
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfReadFailed) << err);
        }
        if (r == 0) break;
        held_ = static_cast<int>(r);
    }
    return done;
}

int RandomAccessFileImpl::Read(char* buf, int len) {
    CheckOpen("RandomAccessFile::Read");
    BeforeRead();
    if (len <= 0) return 0;
    const int n = ReadFully(buf, len);
    // Having no bytes at all is reported as -1, so 0 means only that len was not positive.
    return n > 0 ? n : -1;
}

void RandomAccessFileImpl::WriteBigEndian(std::uint64_t v, int width) {
    char bytes[8];
    // Most significant byte first: v 0x0102 at width 2 gives 01 02. width must be at most 8.
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(v >> (8 * (width - 1 - i)));
    Write(bytes, width);
}

bool RandomAccessFileImpl::ReadBigEndian(std::uint64_t& v, int width) {
    CheckOpen("RandomAccessFile::Read");
    BeforeRead();
    unsigned char bytes[8];
    // On a short read v is not touched and false is returned, which the callers map to -1 or to
    // their 0 default.
    if (ReadFully(reinterpret_cast<char*>(bytes), width) < width) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | bytes[i];
    return true;
}

void RandomAccessFileImpl::WriteFramed(const char* data, int len) {
    CheckOpen("RandomAccessFile::Write");
    // A longer value would carry a negative or wrapped length and garble every record after it.
    if (len > MaxFramedBytes)
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << EOVERFLOW);
    // The length frame is 2 bytes and goes through the same buffer, ahead of the body.
    WriteBigEndian(static_cast<std::uint64_t>(len), 2);
    Write(data, len);
}

int RandomAccessFileImpl::ReadFramed(KaPaxArray::CharArray_t& out, bool valueForm) {
    std::uint64_t raw = 0;
    if (!ReadBigEndian(raw, 2)) return -1;
    // The 2-byte length is read as signed 16-bit, so stored lengths from 0x8000 upward become
    // negative and throw. valueForm only selects which message is used.
    const int n = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
    if (n < 0) {
        const int err = errno;
        if (valueForm)
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfNegativeLengthValue) << err);
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfNegativeLength) << err);
    }
    KaPaxArray::CharArray_t bytes(n);
    // A body cut short by the end of the file returns -1 and leaves out unchanged.
    if (ReadFully(bytes.GetData(), n) < n) return -1;
    out = std::move(bytes);
    return n;
}

long RandomAccessFileImpl::Length() {
    CheckOpen("RandomAccessFile::Length");
    struct stat st {};
    if (fd_.Fs().Fstat(fd_.Get(), st) < 0) {
        const int err = errno;
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfSeekFailed) << err);
    }
    long length = static_cast<long>(st.st_size);
    // Unwritten buffered bytes may reach past the on-disk size, so the larger of the two is
    // reported.
    if (dirty_) length = std::max(length, bufStart_ + held_);
    return length;
}

int RandomAccessFileImpl::GetFD() {
    CheckOpen("RandomAccessFile::GetFD");
    return fd_.Get();
}

long RandomAccessFileImpl::GetFilePointer() {
    CheckOpen("RandomAccessFile::GetFilePointer");
    return pos_;
}

std::uint64_t RandomAccessFileImpl::CurrentOffset() {
    CheckOpen("RandomAccessFile::Seek()");
    return static_cast<std::uint64_t>(pos_);
}

void RandomAccessFileImpl::Seek(long pos) {
    CheckOpen("RandomAccessFile::Seek");
    if (pos < 0) NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfInvalidPosition));
    WriteOutOrThrow();
    pos_ = pos;
}

void RandomAccessFileImpl::SeekToEnd() {
    CheckOpen("RandomAccessFile::Seek");
    WriteOutOrThrow();
    pos_ = Length();
}

int RandomAccessFileImpl::SkipBytes(int n) {
    CheckOpen("RandomAccessFile::SkipBytes");
    if (n <= 0) return 0;
    // Length counts the dirty buffer, so k is correct even though the buffer is written out
    // afterwards.
    const long k = std::min<long>(n, Length() - pos_);
    WriteOutOrThrow();
    pos_ += k;
    return static_cast<int>(k);
}

void RandomAccessFileImpl::Truncate(long length) {
    CheckOpen("RandomAccessFile::Truncate");
    if (length < 0) NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfInvalidPosition));
    WriteOutOrThrow();
    // Read-ahead is dropped so bytes beyond the new length are not served from memory.
    held_ = 0;
    unsynced_ = true;
    if (fd_.Fs().Ftruncate(fd_.Get(), length) < 0) {
        const int err = errno;
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << err);
    }
}

// Write-out errors come first. fdatasync runs only when the setting is on and unsynced_ is set,
// and unsynced_ is cleared only after it succeeds.
int RandomAccessFileImpl::FlushAndSync() noexcept {
    if (const int err = WriteOutBuffer(); err != 0) return err;
    if (!syncOnFlush_ || !unsynced_) return 0;
    if (fd_.Fs().Fdatasync(fd_.Get()) < 0) return errno;
    unsynced_ = false;
    return 0;
}

void RandomAccessFileImpl::Flush() {
    CheckOpen("RandomAccessFile::Flush()");
    if (const int err = FlushAndSync(); err != 0) ThrowFlushFailed("RandomAccessFile::Flush()", err);
}

// Writes the buffer out like Flush but never syncs.
void RandomAccessFileImpl::WriteOut() {
    CheckOpen("RandomAccessFile::Flush()");
    if (const int err = WriteOutBuffer(); err != 0) ThrowFlushFailed("RandomAccessFile::Flush()", err);
}

void RandomAccessFileImpl::Close() {
    // Returning early on a closed file makes repeated Close calls, and the destructor after an
    // explicit Close, harmless.
    if (!open_) return;
    NUV_TRACE_NOSTDERR(GetSnfBufTracer, 1, "Closing file()");
    const int flushErr = FlushAndSync();
    // Closed whatever close answers: Linux releases the descriptor even when close fails, so a
    // second close could hit a number reused meanwhile.
    const int closeErr = fd_.Close();
    // open_ is cleared before any throw, so a failed close still leaves the object closed and it
    // is not closed again.
    open_ = false;
    if (flushErr != 0) ThrowFlushFailed("RandomAccessFile::Close()", flushErr);
    // An EINTR from close is not reported, since the descriptor has been released anyway.
    if (closeErr != 0 && closeErr != EINTR)
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfCloseFailed));
}

}  // namespace KaNuvSnf
