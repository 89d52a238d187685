// Output stream onto a file, unbuffered: every Write reaches the file before it returns.
#pragma once
#include "KaPaxIo/OutputStreamImpl_t.h"

namespace KaPaxIo {

class FileOutputStreamImpl_t : public OutputStreamImpl_t {
public:
    // Creates the file or replaces its content, or appends to it. Throws
    // FileNotFoundException_t when it cannot be opened.
    FileOutputStreamImpl_t(const char* path, bool append);
    ~FileOutputStreamImpl_t() override;

    void Write(const char* data, int length) override;
    void Close() override;

private:
    int fd_ = -1;
};

}  // namespace KaPaxIo
