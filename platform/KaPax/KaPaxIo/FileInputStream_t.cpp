/*
 * Each constructor builds a FileInputStreamImpl_t, which opens the file or checks the descriptor
 * and throws FileNotFoundException_t on failure; the path overloads pass on a C string.
 */
#include "KaPaxIo/FileInputStream_t.h"
#include <utility>

namespace KaPaxIo {

FileInputStream_t::FileInputStream_t(const char* path) : InputStream_t(new FileInputStreamImpl_t(path)) {}

FileInputStream_t::FileInputStream_t(const KaPaxStr::String_t& path) : FileInputStream_t(path.c_str()) {}

FileInputStream_t::FileInputStream_t(const File_t& file) : FileInputStream_t(file.GetPath().c_str()) {}

FileInputStream_t::FileInputStream_t(FileDescriptor_t fd, const char* name)
    : InputStream_t(new FileInputStreamImpl_t(std::move(fd), name)) {}

}  // namespace KaPaxIo
