// Input stream over a file opened through the current FileSystem_i, unbuffered (a reader that wants
// a buffer puts one on top).
#pragma once
#include <string>
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaPaxIo {

class FsFileInputStreamImpl_t : public InputStreamImpl_t {
public:
    // FileNotFoundException_t when the file cannot be opened.
    explicit FsFileInputStreamImpl_t(const char* path);
    // Reads through `file`, open for reading; `path` names the file in failures.
    // FileNotFoundException_t when `file` is not open.
    FsFileInputStreamImpl_t(FsDescriptor_t file, const char* path);

    int Read(char* buffer, int length) override;
    void Close() override { fd_.Reset(); }

private:
    std::string path_;
    FsDescriptor_t fd_;
};

}  // namespace KaPaxIo
