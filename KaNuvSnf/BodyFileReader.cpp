#include "KaNuvSnf/BodyFileReader.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <climits>
#include <string_view>
#include "KaNuvSnf/FileHandler.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

bool BodyFileReader::Open(const KaPaxStr::String_t& fullPath, const KaPaxStr::String_t& relativePath) {
    // Only a body of the store's shape in one of the buffer's own directories is opened, and never
    // through a link in its place: nothing outside the buffer directory is read and sent.
    if (!FileHandler::IsBodyPath(fullPath)) return false;
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    // O_NONBLOCK: a FIFO put in a body's place must not hold the worker; on a regular file it
    // changes nothing.
    KaPaxIo::FsDescriptor_t file(
        fs, fs.Open(fullPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!file.IsOpen()) return false;
    struct stat status {};
    if (fs.Fstat(file.Get(), status) != 0 || !S_ISREG(status.st_mode) || status.st_size > INT_MAX) return false;
    try {
        const KaPaxStr::UTF8_t key(relativePath);
        keystream_.emplace(std::string_view(key.c_str(), static_cast<size_t>(key.GetLength())));
    } catch (...) {
        return false;
    }
    opened_ = status;
    file_ = std::move(file);
    return true;
}

int BodyFileReader::Read(char* buffer, int length) {
    if (!file_.IsOpen() || !keystream_ || length < 0) return -1;
    const ssize_t got = file_.Fs().Read(file_.Get(), buffer, static_cast<size_t>(length));
    if (got < 0) return -1;
    try {
        keystream_->Apply(buffer, static_cast<int>(got));
    } catch (...) {
        return -1;
    }
    return static_cast<int>(got);
}

bool BodyFileReader::Unchanged() const {
    if (!file_.IsOpen()) return false;
    struct stat now {};
    if (file_.Fs().Fstat(file_.Get(), now) != 0) return false;
    return now.st_nlink > 0 && now.st_ino == opened_.st_ino && now.st_dev == opened_.st_dev &&
           now.st_size == opened_.st_size && now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec && now.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
}

}  // namespace KaNuvSnf
