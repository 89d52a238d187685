// Handle on an output stream onto a file (see FileOutputStreamImpl_t).
#pragma once
#include "KaPaxIo/File_t.h"
#include "KaPaxIo/FileOutputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class FileOutputStream_t : public OutputStream_t {
public:
    FileOutputStream_t() = default;
    // Replace (append false) or extend the file; FileNotFoundException_t when it cannot be opened.
    explicit FileOutputStream_t(const char* path, bool append = false);
    explicit FileOutputStream_t(const KaPaxStr::String_t& path, bool append = false);
    explicit FileOutputStream_t(const File_t& file, bool append = false);
    // Over a descriptor already open for writing; `name` is for messages.
    FileOutputStream_t(FileDescriptor_t fd, const char* name);
    ~FileOutputStream_t() override = default;
};

}  // namespace KaPaxIo
