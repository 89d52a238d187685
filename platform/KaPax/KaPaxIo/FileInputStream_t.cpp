#include "KaPaxIo/FileInputStream_t.h"

namespace KaPaxIo {

FileInputStream_t::FileInputStream_t(const char* path) : InputStream_t(new FileInputStreamImpl_t(path)) {}

FileInputStream_t::FileInputStream_t(const KaPaxStr::String_t& path) : FileInputStream_t(path.c_str()) {}

FileInputStream_t::FileInputStream_t(const File_t& file) : FileInputStream_t(file.GetPath().c_str()) {}

}  // namespace KaPaxIo
