/*
 * Reads a file through an 8 KiB buffer whose bounds, rdPtr_ and rdEnd_, form the read window.
 * Read, ReadByteSlow and Skip take bytes from the window first and go to the descriptor only when
 * it is empty. For a regular file, Available and Skip also use its size and the current offset.
 * Close empties the window and closes the descriptor, after which any read that reaches the
 * descriptor throws.
 */
#include "KaPaxIo/FileInputStreamImpl_t.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include "KaPaxIo/IOException_t.h"

namespace KaPaxIo {

namespace {
constexpr int BufSize = 8192;
}

FileInputStreamImpl_t::FileInputStreamImpl_t(const char* path) : buf_(std::make_unique<char[]>(BufSize)) {
    rdPtr_ = rdEnd_ = buf_.get();
    std::string p = path ? path : "";
    if (!p.empty()) {
        // open is retried while a signal interrupts it; an empty path never calls open and reports
        // "no file name".
        do {
            fd_.Reset(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        } while (!fd_ && errno == EINTR);
    }
    if (!fd_) {
        std::string m = p + ": " + (p.empty() ? "no file name" : std::strerror(errno));
        throw FileNotFoundException_t(m.c_str());
    }
    // Opening a directory read-only can succeed, so fstat is checked here to refuse one.
    RefuseDirectory(p.c_str());
}

FileInputStreamImpl_t::FileInputStreamImpl_t(FileDescriptor_t fd, const char* name)
    : fd_(std::move(fd)), buf_(std::make_unique<char[]>(BufSize)) {
    rdPtr_ = rdEnd_ = buf_.get();
    if (!fd_) {
        std::string m = std::string(name ? name : "") + ": not open";
        throw FileNotFoundException_t(m.c_str());
    }
    RefuseDirectory(name ? name : "");
}

void FileInputStreamImpl_t::RefuseDirectory(const char* name) {
    struct stat st;
    if (::fstat(fd_.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fd_.Reset();
        std::string m = std::string(name) + ": is a directory";
        throw FileNotFoundException_t(m.c_str());
    }
}

void FileInputStreamImpl_t::CheckOpen() const {
    if (!fd_) throw IOException_t("FileInputStream is already closed.");
}

int FileInputStreamImpl_t::ReadFd(char* buffer, int length) {
    CheckOpen();
    for (;;) {
        const ssize_t r = ::read(fd_.Get(), buffer, static_cast<size_t>(length));
        if (r > 0) return static_cast<int>(r);
        // A read of zero bytes is the end of the file, returned as -1.
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        std::string m = std::string("FileInputStream: read failed: ") + std::strerror(errno);
        throw IOException_t(m.c_str());
    }
}

int FileInputStreamImpl_t::Read(char* buffer, int length) {
    // A zero or negative length asks for nothing and returns 0, even on a closed stream.
    if (length <= 0) return 0;
    int n = static_cast<int>(rdEnd_ - rdPtr_);
    if (n == 0) {
        // With the window empty and at least a whole buffer wanted, the read goes straight into
        // the caller's memory with no copy. For example, a 10000-byte request reads directly,
        // while a 100-byte one fills the 8192-byte buffer and returns 100 bytes of it.
        if (length >= BufSize) return ReadFd(buffer, length);
        const int r = ReadFd(buf_.get(), BufSize);
        if (r < 0) return -1;
        rdPtr_ = buf_.get();
        rdEnd_ = buf_.get() + r;
        n = r;
    }
    // Returns only what the window holds; with 30 bytes left and 100 asked, 30 come back and the
    // next call refills.
    const int take = std::min(n, length);
    std::memcpy(buffer, rdPtr_, static_cast<size_t>(take));
    rdPtr_ += take;
    return take;
}

int FileInputStreamImpl_t::ReadByteSlow() {
    if (rdPtr_ >= rdEnd_) {
        const int r = ReadFd(buf_.get(), BufSize);
        if (r < 0) return -1;
        rdPtr_ = buf_.get();
        rdEnd_ = buf_.get() + r;
    }
    // Cast through unsigned char, so byte 0xFF comes back as 255 and never as -1, which means end
    // of stream.
    return static_cast<unsigned char>(*rdPtr_++);
}

int FileInputStreamImpl_t::Available() {
    CheckOpen();
    long long n = rdEnd_ - rdPtr_;
    struct stat st;
    const off_t pos = ::lseek(fd_.Get(), 0, SEEK_CUR);
    // For a regular file, the bytes from the offset to the size are added. The offset already lies
    // past the buffered bytes, so nothing is counted twice. Other files count only the window.
    if (pos >= 0 && ::fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > pos) n += st.st_size - pos;
    // Clamped for files with more bytes left than an int can count.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

long long FileInputStreamImpl_t::Skip(long long n) {
    if (n <= 0) return 0;
    CheckOpen();
    const long long fromBuffer = std::min<long long>(n, rdEnd_ - rdPtr_);
    rdPtr_ += fromBuffer;
    // Satisfied from the window alone, without touching the descriptor.
    if (fromBuffer == n) return n;
    struct stat st;
    const off_t pos = ::lseek(fd_.Get(), 0, SEEK_CUR);
    // Not a seekable regular file, so the rest goes through InputStreamImpl_t::Skip.
    if (pos < 0 || ::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fromBuffer + InputStreamImpl_t::Skip(n - fromBuffer);
    // Not past the end, so Skip reports what a read would have given.
    const long long step = std::min<long long>(n - fromBuffer, std::max<long long>(0, st.st_size - pos));
    // Example: with an empty window, a 1000-byte file at offset 900 asked to skip 500 moves 100
    // bytes to the end and returns 100.
    if (::lseek(fd_.Get(), static_cast<off_t>(pos + step), SEEK_SET) < 0)
        throw IOException_t("FileInputStream: seek failed");
    return fromBuffer + step;
}

void FileInputStreamImpl_t::Close() {
    rdPtr_ = rdEnd_ = buf_.get();
    fd_.Reset();
}

}  // namespace KaPaxIo
