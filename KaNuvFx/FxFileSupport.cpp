/*
 * Carries out the shared file work on directories held open by descriptor. Failures travel as
 * errno values; MoveAt recodes the EXDEV of a move as AcrossFileSystems, and Cause turns that
 * value back into a message about the file-system split. LockDirectory opens a directory and then
 * waits for its flock through LockWithin. OpenWorkDirectory either keeps the temporary directory
 * or makes and checks the server's own directory in it, and reports each refusal through Cause.
 * WriteAll retries short and interrupted writes, and IdentityOf reads a directory's device and
 * inode.
 */
#include "KaNuvFx/FxFileSupport.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include "KaNuvCore/Messages.h"
#include "KaNuvFx/FxFileOps.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvFx::FxFileSupport {

using KaNuvCore::Messages;
using KaPaxIo::BeneathDir_t;
using KaPaxIo::FileDescriptor_t;

bool MoveAt(int fromDir, const char* fromLast, int toDir, const char* toLast, unsigned flags) {
    if (::renameat2(fromDir, fromLast, toDir, toLast, flags) == 0) return true;
    if (errno == EXDEV) errno = AcrossFileSystems;
    // Only a no-replace move that the system rejects with EINVAL or ENOSYS gets the link fallback.
    // Any other failure, or a move without RENAME_NOREPLACE, is returned as it is.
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
    // The lock is polled with LOCK_NB rather than a blocking flock, so the wait can end at the
    // deadline. With 10000 ms and a 5 ms step that is at most about 2000 tries. Any error other
    // than EWOULDBLOCK or EINTR ends the wait at once.
    while (::flock(fd.Get(), how | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(FxFileOps::TempDirLockPollMs));
    }
    return true;
}

FileDescriptor_t LockDirectory(const KaPaxIo::BeneathDir_t& dir, int how) {
    FileDescriptor_t fd = dir.Open("", O_RDONLY | O_DIRECTORY);
    // A lock that is not had resets the descriptor, so the caller sees an empty one. An empty
    // descriptor from Open is returned as it is.
    if (fd && !LockWithin(fd, how)) fd.Reset();
    return fd;
}

BeneathDir_t OpenWorkDirectory(const KaPaxIo::File_t& temp) {
    BeneathDir_t dir(temp);
    struct stat st;
    const uid_t user = ::geteuid();
    // One that cannot be measured is taken as open to others.
    if (::fstat(dir.Get(), &st) == 0 && st.st_uid == user && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return dir;

    const std::string name = FxFileOps::TempFilePrefix + ("." + std::to_string(user)) + FxFileOps::WorkDirSuffix;
    const KaPaxIo::File_t path(temp, name.c_str());
    const auto notOwn = [&](const std::string& why) {
        NUV_THROW(KaPaxIo::IOException_t, FxServer,
                  Messages::Error(Messages::FxWorkDirNotOwn) << temp.GetPath() << path.GetPath() << why.c_str());
    };
    // EEXIST is accepted because the checks below decide whether the existing entry may be used.
    if (::mkdirat(dir.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) notOwn(Cause("it cannot be made", errno));
    // Looked at without following a link: only a directory of the server's user, closed to others.
    const FileDescriptor_t own(::openat(dir.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ost;
    if (!own || ::fstat(own.Get(), &ost) != 0) notOwn(Cause("it cannot be opened as a directory", errno));
    if (ost.st_uid != user) notOwn("it belongs to the user " + std::to_string(ost.st_uid));
    // The mask 077 covers every group and other bit. For example, mode 0750 appears as "0750" in
    // the message and is refused.
    if ((ost.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(ost.st_mode & 07777));
        notOwn(std::string("its mode is ") + mode + ", which lets others in");
    }
    // Opened again by its path for the names beneath it: it must be the very directory looked at.
    BeneathDir_t work(path);
    if (::fstat(work.Get(), &st) != 0 || st.st_dev != ost.st_dev || st.st_ino != ost.st_ino)
        notOwn("another directory took its name while it was opened");
    return work;
}

int WriteAll(int fd, const char* data, int n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(n));
        if (written < 0 && errno == EINTR) continue;
        // A write that returns 0 with bytes still left yields EIO, so a caller never gets 0 for an
        // incomplete write.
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
    // AcrossFileSystems is negative, so it never equals an errno value. It is reported with
    // EXDEV's system text.
    if (err == AcrossFileSystems)
        return what + ": the temporary and the upload directory lie on different file systems (" +
               std::strerror(EXDEV) + ")";
    return what + ": " + std::strerror(err);
}

}  // namespace KaNuvFx::FxFileSupport
