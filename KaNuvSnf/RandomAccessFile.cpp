/*
 * Wraps a RandomAccessFileImpl behind a handle and forwards every call to it, giving each call a
 * label that names it. Numbers are written big-endian at a fixed width of 1, 2, 4 or 8 bytes.
 * Strings and char arrays are framed as a 2-byte length followed by the bytes. There are two read
 * families. The Read(T&) overloads return the byte count, or -1 when the file ends before a whole
 * value. The ReadX() forms return the value itself, which is 0 or empty at the end. ReadInt32
 * alone resolves its implementation through Int32Impl rather than NUV_IMPL.
 */
#include "KaNuvSnf/RandomAccessFile.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvSnf/RandomAccessFileImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

namespace {

// ReadInt32 on an empty handle carries the plain class name, without a catalog number.
RandomAccessFileImpl* Int32Impl(const RandomAccessFile& file) {
    if (file.IsNull()) {
        const KaPaxMsg::Message_t message("RandomAccessFile", KaPaxMsg::Severity_t::Error);
        // The throw is traced before it is raised, so the failure is recorded under the
        // IllegalStateError_t name.
        KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::SnfBuf, "KaPaxMsg::IllegalStateError_t",
                                               message, __FILE__, __LINE__);
        throw KaPaxMsg::IllegalStateError_t(message);
    }
    // The handle's operator-> yields the stored implementation, which is downcast here the same
    // way the NUV_IMPL forwards use it.
    return static_cast<RandomAccessFileImpl*>(file.operator->());
}

}  // namespace

// The implementation accepts only the modes "r" and "rw" and throws IllegalArgumentError_t for
// anything else. "rw" creates the file when it is missing.
RandomAccessFile::RandomAccessFile(const char* path, const char* mode) {
    NUV_CREATE_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::RandomAccessFile", path, mode);
}

// The String_t path is converted to a multibyte string, and that string's c_str() is what reaches
// the implementation.
RandomAccessFile::RandomAccessFile(KaPaxStr::String_t const& path, const char* mode) {
    NUV_CREATE_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::RandomAccessFile", KaPaxStr::MBS_t(path).c_str(),
                    mode);
}

// Writes out any buffered data, syncs if the setting asks for it, then releases the descriptor.
// Calling it again on a closed file does nothing.
void RandomAccessFile::Close() const { NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Close()")->Close(); }

// Writes out buffered bytes, then calls fdatasync only when the sync-on-flush setting was on at
// open and data was written or truncated since the last sync.
void RandomAccessFile::Flush() const { NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Flush()")->Flush(); }

// Counts bytes still held in the write buffer. For example, an 100-byte file with 10 buffered
// bytes starting at offset 96 reports 106.
long RandomAccessFile::Length() const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Length()")->Length();
}

int RandomAccessFile::GetFD() const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::GetFD()")->GetFD();
}

// Returns the logical position pos_, which already includes buffered writes, rather than the
// operating system's descriptor offset.
long RandomAccessFile::GetFilePointer() const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::GetFilePointer()")->GetFilePointer();
}

// Reads the same pos_ as GetFilePointer, widened to an unsigned 64-bit value.
std::uint64_t RandomAccessFile::CurrentOffset() const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::CurrentOffset()")->CurrentOffset();
}

// A negative position throws. Buffered writes go to disk before the position moves, and a position
// past the end is accepted.
void RandomAccessFile::Seek(long pos) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Seek()")->Seek(pos);
}

void RandomAccessFile::SeekToEnd() const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::SeekToEnd()")->SeekToEnd();
}

// The skip is clipped to the bytes left before the end. With length 10, position 7 and n 5, it
// moves 3 and returns 3; n at or below 0 returns 0.
int RandomAccessFile::SkipBytes(int n) const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::SkipBytes()")->SkipBytes(n);
}

// Writes out the buffer first and leaves the position where it was, even if that is now past the
// new end.
void RandomAccessFile::Truncate(long length) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Truncate()")->Truncate(length);
}

// The signed bytes are reinterpreted as char without any change, so both Write overloads store
// identical bytes.
void RandomAccessFile::Write(const signed char* data, int len) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")
        ->Write(reinterpret_cast<const char*>(data), len);
}

void RandomAccessFile::Write(const char* data, int len) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->Write(data, len);
}

// Returns the number of bytes read, -1 when already at the end, and 0 when len is 0 or negative.
int RandomAccessFile::Read(signed char* buf, int len) const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->Read(reinterpret_cast<char*>(buf), len);
}

int RandomAccessFile::Read(char* buf, int len) const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->Read(buf, len);
}

// Stored as one byte, 1 for true and 0 for false.
void RandomAccessFile::Write(bool v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->WriteBigEndian(v ? 1u : 0u, 1);
}

void RandomAccessFile::Write(signed char v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")
        ->WriteBigEndian(static_cast<unsigned char>(v), 1);
}

void RandomAccessFile::Write(unsigned char v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->WriteBigEndian(v, 1);
}

// The cast to unsigned keeps the two's-complement bits, so -2 is written as the two bytes FF FE.
void RandomAccessFile::Write(short v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")
        ->WriteBigEndian(static_cast<unsigned short>(v), 2);
}

void RandomAccessFile::Write(unsigned short v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->WriteBigEndian(v, 2);
}

void RandomAccessFile::Write(int v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")
        ->WriteBigEndian(static_cast<unsigned int>(v), 4);
}

void RandomAccessFile::Write(unsigned int v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->WriteBigEndian(v, 4);
}

// Eight bytes, most significant first.
void RandomAccessFile::Write(long long v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")
        ->WriteBigEndian(static_cast<unsigned long long>(v), 8);
}

void RandomAccessFile::Write(char v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")
        ->WriteBigEndian(static_cast<unsigned char>(v), 1);
}

// Each WriteX form encodes exactly like the matching Write overload, so a value written by either
// can be read back by either read family.
void RandomAccessFile::WriteBoolean(bool v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteBoolean()")->WriteBigEndian(v ? 1u : 0u, 1);
}

void RandomAccessFile::WriteInt8(signed char v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteInt8()")
        ->WriteBigEndian(static_cast<unsigned char>(v), 1);
}

void RandomAccessFile::WriteUInt8(unsigned char v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteUInt8()")->WriteBigEndian(v, 1);
}

void RandomAccessFile::WriteInt16(short v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteInt16()")
        ->WriteBigEndian(static_cast<unsigned short>(v), 2);
}

void RandomAccessFile::WriteUInt16(unsigned short v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteUInt16()")->WriteBigEndian(v, 2);
}

void RandomAccessFile::WriteInt32(int v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteInt32()")
        ->WriteBigEndian(static_cast<unsigned int>(v), 4);
}

void RandomAccessFile::WriteUInt32(unsigned int v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteUInt32()")->WriteBigEndian(v, 4);
}

void RandomAccessFile::WriteInt64(long long v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteInt64()")
        ->WriteBigEndian(static_cast<unsigned long long>(v), 8);
}

void RandomAccessFile::WriteAsciiChar(char v) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteAsciiChar()")
        ->WriteBigEndian(static_cast<unsigned char>(v), 1);
}

// Writes a 2-byte length, then the bytes. A length above MaxFramedBytes throws before anything is
// written.
void RandomAccessFile::Write(KaPaxArray::CharArray_t const& a) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->WriteFramed(a.GetData(), a.GetLength());
}

void RandomAccessFile::WriteCharArray(KaPaxArray::CharArray_t const& a) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteCharArray()")
        ->WriteFramed(a.GetData(), a.GetLength());
}

// The frame holds s.c_str() for GetLength() bytes, so ReadString rebuilds the same length.
void RandomAccessFile::WriteString(KaPaxStr::String_t const& s) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::WriteString()")->WriteFramed(s.c_str(), s.GetLength());
}

void RandomAccessFile::Write(KaPaxStr::String_t const& s) const {
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Write()")->WriteFramed(s.c_str(), s.GetLength());
}

// Returns the width read, or -1 at the end of the file, in which case v is left as it was. Any
// nonzero byte reads as true.
int RandomAccessFile::Read(bool& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 1)) {
        return -1;
    }
    v = raw != 0;
    return 1;
}

int RandomAccessFile::Read(signed char& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 1)) {
        return -1;
    }
    v = static_cast<signed char>(raw);
    return 1;
}

int RandomAccessFile::Read(unsigned char& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 1)) {
        return -1;
    }
    v = static_cast<unsigned char>(raw);
    return 1;
}

int RandomAccessFile::Read(char& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 1)) {
        return -1;
    }
    v = static_cast<char>(raw);
    return 1;
}

// The cast restores the sign, so the bytes FF FE give -2.
int RandomAccessFile::Read(short& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 2)) {
        return -1;
    }
    v = static_cast<short>(raw);
    return 2;
}

// Unlike the signed overloads, a failed read here sets v to 0.
int RandomAccessFile::Read(unsigned short& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 2)) {
        v = 0;
        return -1;
    }
    v = static_cast<unsigned short>(raw);
    return 2;
}

int RandomAccessFile::Read(int& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 4)) {
        return -1;
    }
    v = static_cast<int>(raw);
    return 4;
}

int RandomAccessFile::Read(unsigned int& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 4)) {
        v = 0;
        return -1;
    }
    v = static_cast<unsigned int>(raw);
    return 4;
}

int RandomAccessFile::Read(long long& v) const {
    std::uint64_t raw = 0;
    if (!NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadBigEndian(raw, 8)) {
        return -1;
    }
    v = static_cast<long long>(raw);
    return 8;
}

// Returns the frame length, or -1 if the file ends inside the frame, leaving a untouched. A
// negative stored length throws IOException_t.
int RandomAccessFile::Read(KaPaxArray::CharArray_t& a) const {
    return NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadFramed(a, false);
}

// s is assigned only for a frame that was read completely. A zero-length frame yields an empty
// string.
int RandomAccessFile::Read(KaPaxStr::String_t& s) const {
    KaPaxArray::CharArray_t bytes;
    const int n = NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::Read()")->ReadFramed(bytes, false);
    if (n >= 0) s = KaPaxStr::String_t(bytes.GetData(), n);
    return n;
}

// Because raw starts at 0, these forms cannot tell the end of the file from a stored zero. Callers
// that need to know use the Read(T&) overloads.
bool RandomAccessFile::ReadBoolean() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadBoolean()")->ReadBigEndian(raw, 1);
    return raw != 0;
}

signed char RandomAccessFile::ReadInt8() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadInt8()")->ReadBigEndian(raw, 1);
    return static_cast<signed char>(raw);
}

unsigned char RandomAccessFile::ReadUInt8() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadUInt8()")->ReadBigEndian(raw, 1);
    return static_cast<unsigned char>(raw);
}

short RandomAccessFile::ReadInt16() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadInt16()")->ReadBigEndian(raw, 2);
    return static_cast<short>(raw);
}

unsigned short RandomAccessFile::ReadUInt16() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadUInt16()")->ReadBigEndian(raw, 2);
    return static_cast<unsigned short>(raw);
}

// An empty handle fails inside Int32Impl with an IllegalStateError_t, not through NUV_IMPL.
int RandomAccessFile::ReadInt32() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    Int32Impl(*this)->ReadBigEndian(raw, 4);
    return static_cast<int>(raw);
}

unsigned int RandomAccessFile::ReadUInt32() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadUInt32()")->ReadBigEndian(raw, 4);
    return static_cast<unsigned int>(raw);
}

long long RandomAccessFile::ReadInt64() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadInt64()")->ReadBigEndian(raw, 8);
    return static_cast<long long>(raw);
}

char RandomAccessFile::ReadAsciiChar() const {
    std::uint64_t raw = 0;  // stays 0 at the end of the file
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadAsciiChar()")->ReadBigEndian(raw, 1);
    return static_cast<char>(raw);
}

// Uses the value-form message when the stored length is negative. At the end of the file it
// returns an empty array.
KaPaxArray::CharArray_t RandomAccessFile::ReadCharArray() const {
    KaPaxArray::CharArray_t bytes;
    NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadCharArray()")->ReadFramed(bytes, true);
    return bytes;
}

KaPaxStr::String_t RandomAccessFile::ReadString() const {
    KaPaxArray::CharArray_t bytes;
    const int n = NUV_IMPL(RandomAccessFileImpl, SnfBuf, "RandomAccessFile::ReadString()")->ReadFramed(bytes, true);
    // A failed or zero-length read both give an empty string.
    return n > 0 ? KaPaxStr::String_t(bytes.GetData(), n) : KaPaxStr::String_t("");
}

}  // namespace KaNuvSnf
