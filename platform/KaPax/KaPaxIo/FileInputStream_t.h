// Handle on an input stream that reads a file (see FileInputStreamImpl_t).
#pragma once
#include "KaPaxIo/File_t.h"
#include "KaPaxIo/FileInputStreamImpl_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class FileInputStream_t : public InputStream_t {
public:
    FileInputStream_t() = default;
    // Throw FileNotFoundException_t when the file cannot be opened.
    explicit FileInputStream_t(const char* path);
    explicit FileInputStream_t(const KaPaxStr::String_t& path);
    explicit FileInputStream_t(const File_t& file);
    // Over a descriptor already open for reading; `name` is for messages.
    FileInputStream_t(FileDescriptor_t fd, const char* name);
    ~FileInputStream_t() override = default;
};

}  // namespace KaPaxIo
