/*
 * Each constructor builds a FileOutputStreamImpl_t. The path overloads truncate unless append is
 * true and throw FileNotFoundException_t when the file cannot be opened; the descriptor overload
 * throws it when the descriptor is not open.
 */
#include "KaPaxIo/FileOutputStream_t.h"
#include <utility>

namespace KaPaxIo {

FileOutputStream_t::FileOutputStream_t(const char* path, bool append)
    : OutputStream_t(new FileOutputStreamImpl_t(path, append)) {}

FileOutputStream_t::FileOutputStream_t(const KaPaxStr::String_t& path, bool append)
    : FileOutputStream_t(path.c_str(), append) {}

FileOutputStream_t::FileOutputStream_t(const File_t& file, bool append)
    : FileOutputStream_t(file.GetPath().c_str(), append) {}

FileOutputStream_t::FileOutputStream_t(FileDescriptor_t fd, const char* name)
    : OutputStream_t(new FileOutputStreamImpl_t(std::move(fd), name)) {}

}  // namespace KaPaxIo
