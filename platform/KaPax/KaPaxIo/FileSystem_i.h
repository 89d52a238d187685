// The file-system calls of code that must survive a full disk, a failing disk or a power cut
// (the store-and-forward data and body files). Every call goes through the process-wide current
// instance, so a test can put an implementation in its place that fails chosen calls or throws
// away whatever was not synced. Calls answer as POSIX does: -1 (or false) with errno set.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

namespace KaPaxIo {

class FileSystem_i {
public:
    virtual ~FileSystem_i() = default;

    // open(2); O_CLOEXEC is always added. Returns the descriptor or -1.
    virtual int Open(const char* path, int flags, mode_t mode) = 0;
    // openat(2) of `name` in the directory open as `dirFd` (an O_PATH descriptor serves); O_CLOEXEC
    // is always added. What was checked through the directory's descriptor is what the call uses,
    // whatever has been put under the directory's path since.
    virtual int OpenAt(int dirFd, const char* name, int flags, mode_t mode) = 0;
    virtual int Close(int fd) = 0;
    // One read(2)/write(2); interrupted calls are retried inside.
    virtual ssize_t Read(int fd, void* buffer, size_t length) = 0;
    virtual ssize_t Write(int fd, const void* data, size_t length) = 0;
    virtual off_t Seek(int fd, off_t offset, int whence) = 0;
    // One read or write at `offset` (pread(2)/pwrite(2)). These default to Seek and then Read or
    // Write, so that a wrapper that changes Read or Write sees these calls too.
    virtual ssize_t ReadAt(int fd, void* buffer, size_t length, off_t offset);
    virtual ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset);
    virtual int Fsync(int fd) = 0;
    virtual int Fdatasync(int fd) = 0;
    virtual int Ftruncate(int fd, off_t length) = 0;
    virtual int Fstat(int fd, struct stat& out) = 0;
    // flock(2): LOCK_EX / LOCK_SH / LOCK_UN, with LOCK_NB.
    virtual int Flock(int fd, int operation) = 0;

    virtual int Stat(const char* path, struct stat& out) = 0;
    // fstatat(2) of `name` in the directory open as `dirFd`, following links as Stat does: one
    // name to look up instead of a whole path, for many files of one directory.
    virtual int StatAt(int dirFd, const char* name, struct stat& out) = 0;
    virtual int Rename(const char* from, const char* to) = 0;
    virtual int Link(const char* existing, const char* newPath) = 0;
    virtual int Unlink(const char* path) = 0;
    // unlinkat(2) of the file (never a directory) `name` in the directory open as `dirFd`.
    virtual int UnlinkAt(int dirFd, const char* name) = 0;
    virtual int Mkdir(const char* path, mode_t mode) = 0;
    virtual int Rmdir(const char* path) = 0;
    // The names in a directory, "." and ".." left out, in the file system's order.
    virtual int ListDirectory(const char* path, std::vector<std::string>& names) = 0;
    // The same for the directory open as `dirFd` (an O_PATH descriptor serves: the directory is
    // opened again through it for reading).
    virtual int ListDirectoryAt(int dirFd, std::vector<std::string>& names) = 0;
    // realpath(3): absolute, links resolved; the path must exist.
    virtual int RealPath(const char* path, std::string& out) = 0;

    // Makes the entries of a directory (creations, renames, links, deletions in it) durable.
    int SyncDirectory(const char* path);
    // Every byte, retrying short writes; -1 with errno on the first failure.
    int WriteAll(int fd, const void* data, size_t length);
    // The same at `offset`.
    int WriteAllAt(int fd, const void* data, size_t length, off_t offset);

    // The instance every caller uses; the POSIX one unless a test has set another.
    static FileSystem_i& Current() noexcept;
    // Puts `fs` in place (null: the POSIX one again) and returns the one it replaces. The caller
    // keeps `fs` alive while it is set, and swaps only while no file is open through the old one.
    static FileSystem_i* SetCurrent(FileSystem_i* fs) noexcept;
    // The real calls, for implementations that wrap them.
    static FileSystem_i& Posix() noexcept;
};

// The one owner of a descriptor opened through a FileSystem_i: move-only, it closes the
// descriptor through the instance that opened it.
class FsDescriptor_t {
public:
    FsDescriptor_t() noexcept = default;
    FsDescriptor_t(FileSystem_i& fs, int fd) noexcept : fs_(&fs), fd_(fd < 0 ? -1 : fd) {}
    FsDescriptor_t(FsDescriptor_t&& o) noexcept : fs_(o.fs_), fd_(std::exchange(o.fd_, -1)) {}
    FsDescriptor_t& operator=(FsDescriptor_t&& o) noexcept {
        if (this != &o) {
            Reset();
            fs_ = o.fs_;
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    FsDescriptor_t(const FsDescriptor_t&) = delete;
    FsDescriptor_t& operator=(const FsDescriptor_t&) = delete;
    ~FsDescriptor_t() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }
    // The instance the descriptor belongs to (the current one for an empty owner).
    FileSystem_i& Fs() const noexcept { return fs_ ? *fs_ : FileSystem_i::Current(); }
    void Reset() noexcept {
        if (fd_ >= 0) fs_->Close(std::exchange(fd_, -1));
    }
    // Closes now; close's errno, 0 when fine. Closed whatever close says (Linux releases it).
    [[nodiscard]] int Close() noexcept;

private:
    FileSystem_i* fs_ = nullptr;
    int fd_ = -1;
};

}  // namespace KaPaxIo
