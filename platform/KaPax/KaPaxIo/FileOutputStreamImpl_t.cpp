/*
 * Writes to a file through its descriptor, looping until write has taken every byte, and turns
 * failures into IOException_t. Close reports close's error, except EINTR.
 */
#include "KaPaxIo/FileOutputStreamImpl_t.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

FileOutputStreamImpl_t::FileOutputStreamImpl_t(const char* path, bool append) {
    std::string p = path ? path : "";
    // Without append, O_TRUNC empties an existing file; with it, O_APPEND sends every write to the
    // end. New files get mode 0666, narrowed by the process umask.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    if (!p.empty()) {
        // Retried while a signal interrupts open; an empty path skips open and reports "no file
        // name".
        do {
            fd_.Reset(::open(p.c_str(), flags, 0666));
        } while (!fd_ && errno == EINTR);
    }
    if (!fd_) {
        std::string m = p + ": " + (p.empty() ? "no file name" : std::strerror(errno));
        throw FileNotFoundException_t(m.c_str());
    }
}

FileOutputStreamImpl_t::FileOutputStreamImpl_t(FileDescriptor_t fd, const char* name) : fd_(std::move(fd)) {
    if (!fd_) {
        std::string m = std::string(name ? name : "") + ": not open";
        throw FileNotFoundException_t(m.c_str());
    }
}

void FileOutputStreamImpl_t::Write(const char* data, int length) {
    if (!fd_) throw IOException_t("FileOutputStream is already closed.");
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("FileOutputStream::Write: negative length");
    // write may take fewer bytes than asked, so the rest is written again; for example, 10000
    // bytes taken as 4096 and then 5904 finish after two calls.
    while (length > 0) {
        const ssize_t w = ::write(fd_.Get(), data, static_cast<size_t>(length));
        if (w < 0) {
            if (errno == EINTR) continue;
            std::string m = std::string("FileOutputStream: write failed: ") + std::strerror(errno);
            throw IOException_t(m.c_str());
        }
        data += w;
        length -= static_cast<int>(w);
    }
}

// Closing twice is quiet, since fd_.Close returns 0 when nothing is held.
void FileOutputStreamImpl_t::Close() {
    // No retry on EINTR: the descriptor is released either way on Linux.
    if (const int err = fd_.Close(); err != 0 && err != EINTR) {
        std::string m = std::string("FileOutputStream: close failed: ") + std::strerror(err);
        throw IOException_t(m.c_str());
    }
}

}  // namespace KaPaxIo
