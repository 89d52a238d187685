// Output stream onto a file opened through the current FileSystem_i, unbuffered: each Write reaches
// the operating system before it returns; with syncOnClose, Close also waits until the bytes are on
// the disk, and a failure to get them there is reported, not lost.
#pragma once
#include <string>
#include <sys/types.h>
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxIo/OutputStreamImpl_t.h"

namespace KaPaxIo {

class FsFileOutputStreamImpl_t : public OutputStreamImpl_t {
public:
    // Creates the file with `mode` or replaces its content. FileNotFoundException_t when it cannot
    // be opened.
    FsFileOutputStreamImpl_t(const char* path, mode_t mode, bool syncOnClose);
    // Writes through `file`, open for writing (the descriptor of the file's own exclusive create:
    // nothing is looked up by name again, so a link put at the name meanwhile gets nothing).
    // `path` names the file in failures. FileNotFoundException_t when `file` is not open.
    FsFileOutputStreamImpl_t(FsDescriptor_t file, const char* path, bool syncOnClose);
    ~FsFileOutputStreamImpl_t() override;

    void Write(const char* data, int length) override;
    // Closes; IOException_t when the sync or the close fails (the descriptor is released either way).
    void Close() override;

private:
    std::string path_;
    FsDescriptor_t fd_;
    bool syncOnClose_;
};

}  // namespace KaPaxIo
