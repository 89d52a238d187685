// A KaPaxIo::FileSystem_i that hands every call to another one (the real calls by default), for
// test file systems that change a few calls; and a guard that makes one the process's current.
#pragma once
#include <unistd.h>
#include <string>
#include "KaPaxIo/FileSystem_i.h"

namespace KaNuvTest {

class ForwardingFileSystem : public KaPaxIo::FileSystem_i {
public:
    explicit ForwardingFileSystem(KaPaxIo::FileSystem_i& next = KaPaxIo::FileSystem_i::Posix()) : next_(next) {}

    int Open(const char* path, int flags, mode_t mode) override { return next_.Open(path, flags, mode); }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        return next_.OpenAt(dirFd, name, flags, mode);
    }
    int Close(int fd) override { return next_.Close(fd); }
    ssize_t Read(int fd, void* buffer, size_t length) override { return next_.Read(fd, buffer, length); }
    ssize_t Write(int fd, const void* data, size_t length) override { return next_.Write(fd, data, length); }
    off_t Seek(int fd, off_t offset, int whence) override { return next_.Seek(fd, offset, whence); }
    int Fsync(int fd) override { return next_.Fsync(fd); }
    int Fdatasync(int fd) override { return next_.Fdatasync(fd); }
    int Ftruncate(int fd, off_t length) override { return next_.Ftruncate(fd, length); }
    int Fstat(int fd, struct stat& out) override { return next_.Fstat(fd, out); }
    int Flock(int fd, int operation) override { return next_.Flock(fd, operation); }
    int Stat(const char* path, struct stat& out) override { return next_.Stat(path, out); }
    int StatAt(int dirFd, const char* name, struct stat& out) override { return next_.StatAt(dirFd, name, out); }
    int Rename(const char* from, const char* to) override { return next_.Rename(from, to); }
    int Link(const char* existing, const char* newPath) override { return next_.Link(existing, newPath); }
    int Unlink(const char* path) override { return next_.Unlink(path); }
    int UnlinkAt(int dirFd, const char* name) override { return next_.UnlinkAt(dirFd, name); }
    int Mkdir(const char* path, mode_t mode) override { return next_.Mkdir(path, mode); }
    int Rmdir(const char* path) override { return next_.Rmdir(path); }
    int ListDirectory(const char* path, std::vector<std::string>& names) override {
        return next_.ListDirectory(path, names);
    }
    int ListDirectoryAt(int dirFd, std::vector<std::string>& names) override {
        return next_.ListDirectoryAt(dirFd, names);
    }
    int RealPath(const char* path, std::string& out) override { return next_.RealPath(path, out); }

    // The path `name` has in the directory open as `dirFd` (as the kernel names the directory now),
    // for fakes that note *at calls by path.
    static std::string PathAt(int dirFd, const char* name) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), target, sizeof target);
        return (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string()) + "/" + name;
    }

protected:
    KaPaxIo::FileSystem_i& next_;
};

// Makes `fs` the current file system for the guard's life.
class CurrentFileSystem {
public:
    explicit CurrentFileSystem(KaPaxIo::FileSystem_i& fs) : previous_(KaPaxIo::FileSystem_i::SetCurrent(&fs)) {}
    ~CurrentFileSystem() { KaPaxIo::FileSystem_i::SetCurrent(previous_); }
    CurrentFileSystem(const CurrentFileSystem&) = delete;
    CurrentFileSystem& operator=(const CurrentFileSystem&) = delete;

private:
    KaPaxIo::FileSystem_i* previous_;
};

}  // namespace KaNuvTest
