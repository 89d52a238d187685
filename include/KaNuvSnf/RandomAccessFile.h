// Positioned, typed reads and writes of the store-and-forward data files ("requests.dat",
// "targets.dat"). Every multi-byte integer is big-endian on every host; framed byte arrays and
// strings carry a signed 16-bit big-endian length. Copies of a handle share one open file, which
// must not be used by two threads at once.
#pragma once
#include <cstdint>
#include "KaNuvCore/Object.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class RandomAccessFileImpl;

class RandomAccessFile : public KaNuvCore::Object {
public:
    RandomAccessFile() = default;
    // Mode "r" (read only) or "rw" (read and write, created 0600 when missing, never truncated);
    // any other text throws IllegalArgumentError_t, a failed open FileNotFoundException_t.
    RandomAccessFile(const char* path, const char* mode);
    RandomAccessFile(KaPaxStr::String_t const& path, const char* mode);
    ~RandomAccessFile() override = default;

    // Flushes (and syncs with SYNC_FILES_ON_FLUSH) and closes; a second call does nothing. A flush
    // or sync that fails throws IOException_t after the descriptor is closed.
    void Close() const;
    // Hands the buffered bytes to the operating system and, with SYNC_FILES_ON_FLUSH, to the disk
    // (not again when nothing was written since the last sync). A failure throws IOException_t: the
    // bytes in the buffer are then dropped, as written bytes that did not reach the file.
    void Flush() const;
    long Length() const;
    int GetFD() const;
    long GetFilePointer() const;
    std::uint64_t CurrentOffset() const;
    void Seek(long pos) const;
    void SeekToEnd() const;
    // Forward by at most n bytes, never past the end; returns the distance (negative when the
    // position was beyond the end: it then moves back to the end).
    int SkipBytes(int n) const;
    // Cuts or extends the file to `length` bytes; the position is left where it was.
    void Truncate(long length) const;

    void Write(const signed char* data, int len) const;
    void Write(const char* data, int len) const;
    // Up to len bytes; fewer only at the end of the file. 0 for len 0 or less, -1 at the end.
    int Read(signed char* buf, int len) const;
    int Read(char* buf, int len) const;

    void Write(bool v) const;
    void Write(signed char v) const;
    void Write(unsigned char v) const;
    void Write(short v) const;
    void Write(unsigned short v) const;
    void Write(int v) const;
    void Write(unsigned int v) const;
    void Write(long long v) const;
    void Write(char v) const;
    void WriteBoolean(bool v) const;
    void WriteInt8(signed char v) const;
    void WriteUInt8(unsigned char v) const;
    void WriteInt16(short v) const;
    void WriteUInt16(unsigned short v) const;
    void WriteInt32(int v) const;
    void WriteUInt32(unsigned int v) const;
    void WriteInt64(long long v) const;
    void WriteAsciiChar(char v) const;
    // Framed: a 16-bit length, then the bytes. More than MaxFramedBytes bytes are refused with
    // IOException_t (errno EOVERFLOW) and nothing is written.
    void Write(KaPaxArray::CharArray_t const& a) const;
    void WriteCharArray(KaPaxArray::CharArray_t const& a) const;
    void WriteString(KaPaxStr::String_t const& s) const;
    void Write(KaPaxStr::String_t const& s) const;

    // The width read, or -1 at the end of the file; a value cut short by the end counts as the end.
    // At the end the unsigned 16- and 32-bit forms set the variable to 0, the others keep it.
    int Read(bool& v) const;
    int Read(signed char& v) const;
    int Read(unsigned char& v) const;
    int Read(char& v) const;
    int Read(short& v) const;
    int Read(unsigned short& v) const;
    int Read(int& v) const;
    int Read(unsigned int& v) const;
    int Read(long long& v) const;
    // Framed: the length read, or -1 at the end (the argument then stays as it was).
    int Read(KaPaxArray::CharArray_t& a) const;
    int Read(KaPaxStr::String_t& s) const;
    // The value, or 0 (false, '\0', empty) at the end of the file.
    bool ReadBoolean() const;
    signed char ReadInt8() const;
    unsigned char ReadUInt8() const;
    short ReadInt16() const;
    unsigned short ReadUInt16() const;
    int ReadInt32() const;
    unsigned int ReadUInt32() const;
    long long ReadInt64() const;
    char ReadAsciiChar() const;
    KaPaxArray::CharArray_t ReadCharArray() const;
    KaPaxStr::String_t ReadString() const;
};

}  // namespace KaNuvSnf
