// Input stream over a file. It reads ahead into a buffer exposed as the read
// window: nobody else reads its descriptor, so reading ahead is invisible.
#pragma once
#include <memory>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaPaxIo {

class FileInputStreamImpl_t : public InputStreamImpl_t {
public:
    // Throws FileNotFoundException_t when the file cannot be opened or is a directory.
    explicit FileInputStreamImpl_t(const char* path);
    // Reads the open descriptor (a directory is refused as above); `name` is for messages.
    FileInputStreamImpl_t(FileDescriptor_t fd, const char* name);

    int Read(char* buffer, int length) override;
    int Available() override;
    long long Skip(long long n) override;
    void Close() override;
    int ReadByteSlow() override;

private:
    void RefuseDirectory(const char* name);
    int ReadFd(char* buffer, int length);
    void CheckOpen() const;

    FileDescriptor_t fd_;
    std::unique_ptr<char[]> buf_;
};

}  // namespace KaPaxIo
