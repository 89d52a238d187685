/*
 * Opens a file with O_WRONLY, O_CREAT and O_TRUNC, or adopts an open descriptor, through the
 * FileSystem_i that the descriptor stays bound to. Write hands the whole buffer to WriteAll and
 * throws on the first failure. Close optionally fdatasyncs, always releases the descriptor, and
 * then reports a sync failure ahead of a close failure.
 */
#include "KaPaxIo/FsFileOutputStreamImpl_t.h"
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

namespace {

// Takes the error number as an argument because the caller reads errno before any string is built
// here.
[[noreturn]] void ThrowIO(const std::string& path, const char* what, int err) {
    const std::string m = path + ": " + what + ": " + std::strerror(err);
    throw IOException_t(m.c_str());
}

}  // namespace

FsFileOutputStreamImpl_t::FsFileOutputStreamImpl_t(const char* path, mode_t mode, bool syncOnClose)
    : path_(path ? path : ""), syncOnClose_(syncOnClose) {
    FileSystem_i& fs = FileSystem_i::Current();
    const int fd = path_.empty() ? -1 : fs.Open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        const std::string m = path_ + ": " + (path_.empty() ? "no file name" : std::strerror(errno));
        throw FileNotFoundException_t(m.c_str());
    }
    fd_ = FsDescriptor_t(fs, fd);
}

FsFileOutputStreamImpl_t::FsFileOutputStreamImpl_t(FsDescriptor_t file, const char* path, bool syncOnClose)
    : path_(path ? path : ""), fd_(std::move(file)), syncOnClose_(syncOnClose) {
    if (!fd_.IsOpen()) {
        const std::string m = path_ + ": not open";
        throw FileNotFoundException_t(m.c_str());
    }
}

FsFileOutputStreamImpl_t::~FsFileOutputStreamImpl_t() = default;

void FsFileOutputStreamImpl_t::Write(const char* data, int length) {
    if (!fd_.IsOpen()) throw IOException_t("FileOutputStream is already closed.");
    // Checked before the cast, where a negative length would turn into a huge size_t.
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("FileOutputStream::Write: negative length");
    if (fd_.Fs().WriteAll(fd_.Get(), data, static_cast<size_t>(length)) < 0) ThrowIO(path_, "write failed", errno);
}

void FsFileOutputStreamImpl_t::Close() {
    // A second Close, or one after a failed Close, does nothing.
    if (!fd_.IsOpen()) return;
    // errno is captured right after Fdatasync, before the close can overwrite it.
    const int syncErr = syncOnClose_ && fd_.Fs().Fdatasync(fd_.Get()) < 0 ? errno : 0;
    // The descriptor is released even when the sync failed, so a throw below never leaks it.
    const int closeErr = fd_.Close();
    if (syncErr != 0) ThrowIO(path_, "sync failed", syncErr);
    // EINTR is not reported because Linux has already released the descriptor.
    if (closeErr != 0 && closeErr != EINTR) ThrowIO(path_, "close failed", closeErr);
}

}  // namespace KaPaxIo
