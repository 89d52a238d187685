// The one owner of a POSIX file descriptor: move-only, closes what it holds when
// it goes away. Close() is there for callers that must see close's error (a failed
// close can lose data written before it).
#pragma once
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace KaPaxIo {

class FileDescriptor_t {
public:
    FileDescriptor_t() noexcept = default;
    // Takes ownership of `fd`; a negative number means "nothing held".
    explicit FileDescriptor_t(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    FileDescriptor_t(FileDescriptor_t&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor_t& operator=(FileDescriptor_t&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    FileDescriptor_t(const FileDescriptor_t&) = delete;
    FileDescriptor_t& operator=(const FileDescriptor_t&) = delete;
    ~FileDescriptor_t() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return IsOpen(); }

    // Gives the descriptor up without closing it; the caller owns it from now on.
    [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

    // Closes what is held (ignoring close's error) and takes `fd` instead.
    void Reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        if (old >= 0) ::close(old);
    }

    // Closes now and returns close's errno, 0 when fine or when nothing was held.
    // The descriptor counts as closed whatever close says: on Linux it is released
    // even when close fails, so retrying could close a number reused meanwhile.
    [[nodiscard]] int Close() noexcept {
        const int fd = Release();
        if (fd < 0) return 0;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace KaPaxIo
