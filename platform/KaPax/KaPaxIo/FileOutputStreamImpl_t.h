// Output stream onto a file, unbuffered: every Write reaches the file before it returns.
#pragma once
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"

namespace KaPaxIo {

class FileOutputStreamImpl_t : public OutputStreamImpl_t {
public:
    // Creates the file or replaces its content, or appends to it. Throws
    // FileNotFoundException_t when it cannot be opened.
    FileOutputStreamImpl_t(const char* path, bool append);
    // Writes to the open descriptor; FileNotFoundException_t when it is not open.
    FileOutputStreamImpl_t(FileDescriptor_t fd, const char* name);

    void Write(const char* data, int length) override;
    void Close() override;

private:
    FileDescriptor_t fd_;
};

}  // namespace KaPaxIo
