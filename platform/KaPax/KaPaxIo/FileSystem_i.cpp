/*
 * Implements the file-system interface over POSIX calls and lets the process install another
 * implementation. PosixFileSystem_t forwards each call and adds O_CLOEXEC to its opens. It retries
 * some calls when a signal interrupts them, and its results are the system calls' own: -1 with
 * errno on failure. Current returns what SetCurrent installed, or the POSIX instance when nothing
 * is set. SyncDirectory, WriteAll, WriteAllAt and the default ReadAt and WriteAt are built only
 * from the interface's virtual calls, so they work over any implementation.
 */
#include "KaPaxIo/FileSystem_i.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace KaPaxIo {

namespace {

// Repeats the call while it fails with EINTR and returns any other result as is. errno is read
// only after a negative result.
template <class F>
auto RetryInterrupted(F call) {
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The names of an open directory stream, "." and ".." left out; the stream is closed.
int ReadNames(DIR* opened, std::vector<std::string>& names) {
    struct Closer {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    // Owning the stream at once makes every return close it, including an error partway through. A
    // null stream from a failed opendir returns -1 with opendir's errno.
    std::unique_ptr<DIR, Closer> dir(opened);
    if (!dir) return -1;
    // Cleared only once the directory is open, so a failed open leaves the caller's vector
    // untouched.
    names.clear();
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells them
        // apart.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) return errno == 0 ? 0 : -1;
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

class PosixFileSystem_t final : public FileSystem_i {
public:
    int Open(const char* path, int flags, mode_t mode) override {
        return RetryInterrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        return RetryInterrupted([&] { return ::openat(dirFd, name, flags | O_CLOEXEC, mode); });
    }
    // No retry on EINTR: Linux releases the descriptor either way.
    int Close(int fd) override { return ::close(fd); }
    ssize_t Read(int fd, void* buffer, size_t length) override {
        return RetryInterrupted([&] { return ::read(fd, buffer, length); });
    }
    ssize_t Write(int fd, const void* data, size_t length) override {
        return RetryInterrupted([&] { return ::write(fd, data, length); });
    }
    // Seek, the stat calls and the rename, link, unlink and directory calls below go straight
    // through, with no retry on EINTR.
    off_t Seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    ssize_t ReadAt(int fd, void* buffer, size_t length, off_t offset) override {
        return RetryInterrupted([&] { return ::pread(fd, buffer, length, offset); });
    }
    ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) override {
        return RetryInterrupted([&] { return ::pwrite(fd, data, length, offset); });
    }
    int Fsync(int fd) override {
        return RetryInterrupted([&] { return ::fsync(fd); });
    }
    int Fdatasync(int fd) override {
        return RetryInterrupted([&] { return ::fdatasync(fd); });
    }
    int Ftruncate(int fd, off_t length) override {
        return RetryInterrupted([&] { return ::ftruncate(fd, length); });
    }
    int Fstat(int fd, struct stat& out) override { return ::fstat(fd, &out); }
    int Flock(int fd, int operation) override {
        return RetryInterrupted([&] { return ::flock(fd, operation); });
    }
    int Stat(const char* path, struct stat& out) override { return ::stat(path, &out); }
    // Flags 0 follow a final symbolic link, like stat.
    int StatAt(int dirFd, const char* name, struct stat& out) override { return ::fstatat(dirFd, name, &out, 0); }
    int Rename(const char* from, const char* to) override { return ::rename(from, to); }
    int Link(const char* existing, const char* newPath) override { return ::link(existing, newPath); }
    int Unlink(const char* path) override { return ::unlink(path); }
    int UnlinkAt(int dirFd, const char* name) override { return ::unlinkat(dirFd, name, 0); }
    int Mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
    int Rmdir(const char* path) override { return ::rmdir(path); }
    int ListDirectory(const char* path, std::vector<std::string>& names) override {
        return ReadNames(::opendir(path), names);
    }
    int ListDirectoryAt(int dirFd, std::vector<std::string>& names) override {
        // "." of the descriptor: the very directory it holds, opened for reading (fdopendir takes
        // the new descriptor and closes it with the stream).
        const int fd =
            RetryInterrupted([&] { return ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0); });
        if (fd < 0) return -1;
        DIR* dir = ::fdopendir(fd);
        // The new descriptor still has to be closed here. errno is saved across close, so the
        // caller sees fdopendir's error.
        if (!dir) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return ReadNames(dir, names);
    }
    int RealPath(const char* path, std::string& out) override {
        // realpath with a null buffer allocates its result with malloc, so it is released with
        // free.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
        if (!resolved) return -1;
        out = resolved.get();
        return 0;
    }
};

// A function-local static is built on first use, so Current and Posix work even during other
// static initialisation.
PosixFileSystem_t& PosixInstance() noexcept {
    static PosixFileSystem_t posix;
    return posix;
}

// Null means nothing is installed and the POSIX instance is used. Acquire and release ordering
// make an installed implementation visible to other threads.
std::atomic<FileSystem_i*> current{nullptr};

// Every byte through `writeOnce(bytes, count, done so far)`, which may write fewer; -1 with errno
// on the first failure (EIO for a write that takes nothing).
template <class F>
int WriteLoop(const void* data, size_t length, F writeOnce) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        // `done` is passed so a positioned writer can add it to its offset; for example, 10 bytes
        // at offset 100 written as 4 and then 6 go to offsets 100 and 104.
        const ssize_t w = writeOnce(p + done, length - done, done);
        if (w < 0) return -1;
        // A write that takes nothing would loop forever, so it fails with EIO.
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

int FileSystem_i::SyncDirectory(const char* path) {
    // Opening a directory read-only and fsyncing it makes changes to its entries, such as a
    // rename, durable.
    const int fd = Open(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return -1;
    const int r = Fsync(fd);
    // Keeps fsync's errno across Close, so the caller sees the sync's error and not one from
    // closing.
    const int err = errno;
    Close(fd);
    errno = err;
    return r;
}

ssize_t FileSystem_i::ReadAt(int fd, void* buffer, size_t length, off_t offset) {
    // Default for implementations without a positioned read: it moves the descriptor's offset,
    // unlike PosixFileSystem_t's pread.
    return Seek(fd, offset, SEEK_SET) < 0 ? -1 : Read(fd, buffer, length);
}

ssize_t FileSystem_i::WriteAt(int fd, const void* data, size_t length, off_t offset) {
    return Seek(fd, offset, SEEK_SET) < 0 ? -1 : Write(fd, data, length);
}

int FileSystem_i::WriteAllAt(int fd, const void* data, size_t length, off_t offset) {
    return WriteLoop(data, length, [&](const char* p, size_t n, size_t done) {
        return WriteAt(fd, p, n, offset + static_cast<off_t>(done));
    });
}

int FileSystem_i::WriteAll(int fd, const void* data, size_t length) {
    return WriteLoop(data, length, [&](const char* p, size_t n, size_t) { return Write(fd, p, n); });
}

FileSystem_i& FileSystem_i::Current() noexcept {
    FileSystem_i* fs = current.load(std::memory_order_acquire);
    return fs ? *fs : PosixInstance();
}

FileSystem_i* FileSystem_i::SetCurrent(FileSystem_i* fs) noexcept {
    FileSystem_i* old = current.exchange(fs, std::memory_order_acq_rel);
    // Returns the previous implementation, or the POSIX one when none was set; passing it back to
    // SetCurrent restores that behaviour.
    return old ? old : &PosixInstance();
}

int FsDescriptor_t::Close() noexcept {
    if (fd_ < 0) return 0;
    // fd_ is cleared before closing, so the descriptor counts as closed whatever close reports,
    // and a second Close returns 0.
    return fs_->Close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

// Always the POSIX implementation, whatever SetCurrent has installed.
FileSystem_i& FileSystem_i::Posix() noexcept { return PosixInstance(); }

}  // namespace KaPaxIo
