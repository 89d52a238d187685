/*
 * Opens a file read-only, or adopts an open descriptor, and keeps it in an FsDescriptor_t bound to
 * the FileSystem_i that opened it. Later reads and the close go through that same instance even if
 * Current() changes. Read turns a zero-byte read into -1 (end of stream) and a failed read into
 * IOException_t naming the path.
 */
#include "KaPaxIo/FsFileInputStreamImpl_t.h"
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include "KaPaxIo/IOException_t.h"

namespace KaPaxIo {

FsFileInputStreamImpl_t::FsFileInputStreamImpl_t(const char* path) : path_(path ? path : "") {
    FileSystem_i& fs = FileSystem_i::Current();
    // Open is skipped for an empty path, so errno would mean nothing there; the message says "no
    // file name" instead.
    const int fd = path_.empty() ? -1 : fs.Open(path_.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        const std::string m = path_ + ": " + (path_.empty() ? "no file name" : std::strerror(errno));
        throw FileNotFoundException_t(m.c_str());
    }
    fd_ = FsDescriptor_t(fs, fd);
}

FsFileInputStreamImpl_t::FsFileInputStreamImpl_t(FsDescriptor_t file, const char* path)
    : path_(path ? path : ""), fd_(std::move(file)) {
    if (!fd_.IsOpen()) {
        const std::string m = path_ + ": not open";
        throw FileNotFoundException_t(m.c_str());
    }
}

int FsFileInputStreamImpl_t::Read(char* buffer, int length) {
    if (!fd_.IsOpen()) throw IOException_t("FileInputStream is already closed.");
    // A zero or negative length returns 0 before any system call, so 0 never means end of stream.
    if (length <= 0) return 0;
    const ssize_t r = fd_.Fs().Read(fd_.Get(), buffer, static_cast<size_t>(length));
    if (r < 0) {
        const std::string m = path_ + ": read failed: " + std::strerror(errno);
        throw IOException_t(m.c_str());
    }
    // r is at most length, an int, so the cast cannot overflow.
    return r == 0 ? -1 : static_cast<int>(r);
}

}  // namespace KaPaxIo
