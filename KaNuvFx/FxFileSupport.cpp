#include "KaNuvFx/FxFileSupport.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include "KaNuvFx/FxFileOps.h"

namespace KaNuvFx::FxFileSupport {

using KaPaxIo::FileDescriptor_t;

bool MoveAt(int fromDir, const char* fromLast, int toDir, const char* toLast, unsigned flags) {
    if (::renameat2(fromDir, fromLast, toDir, toLast, flags) == 0) return true;
    if (errno == EXDEV) errno = AcrossFileSystems;
    if (!(flags & RENAME_NOREPLACE) || (errno != EINVAL && errno != ENOSYS)) return false;
    // A file system without that kind of move: a new link does not replace either.
    if (::linkat(fromDir, fromLast, toDir, toLast, 0) != 0) {
        if (errno == EXDEV) errno = AcrossFileSystems;
        return false;
    }
    ::unlinkat(fromDir, fromLast, 0);
    return true;
}

bool LockWithin(const FileDescriptor_t& fd, int how) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FxFileOps::TempDirLockWaitMs);
    while (::flock(fd.Get(), how | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(FxFileOps::TempDirLockPollMs));
    }
    return true;
}

FileDescriptor_t LockDirectory(const KaPaxIo::BeneathDir_t& dir, int how) {
    FileDescriptor_t fd = dir.Open("", O_RDONLY | O_DIRECTORY);
    if (fd && !LockWithin(fd, how)) fd.Reset();
    return fd;
}

int WriteAll(int fd, const char* data, int n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(n));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        data += written;
        n -= static_cast<int>(written);
    }
    return 0;
}

bool IdentityOf(int dir, unsigned long long& device, unsigned long long& inode) {
    struct stat st;
    if (::fstat(dir, &st) != 0) return false;
    device = static_cast<unsigned long long>(st.st_dev), inode = static_cast<unsigned long long>(st.st_ino);
    return true;
}

std::string Cause(const std::string& what, int err) {
    if (err == AcrossFileSystems)
        return what + ": the temporary and the upload directory lie on different file systems (" +
               std::strerror(EXDEV) + ")";
    return what + ": " + std::strerror(err);
}

}  // namespace KaNuvFx::FxFileSupport
