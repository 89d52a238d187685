#include "KaNuvSnf/BodyFileReader.h"
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <climits>
#include <string_view>
#include "KaNuvSnf/FileHandler.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

bool BodyFileReader::Open(const KaPaxStr::String_t& fullPath, const KaPaxStr::String_t& relativePath) {
    error_ = 0;
    refused_ = Refusal::None;
    // Only a body of the store's shape in one of the buffer's own directories is opened, through
    // the descriptor of the directory checked, and never through a link in its place: nothing
    // outside the buffer directory is read and sent.
    KaPaxIo::FsDescriptor_t file = FileHandler::OpenBodyFile(fullPath);
    if (!file.IsOpen()) {
        error_ = errno != 0 ? errno : EIO;
        // EINVAL is what the path check answers for a path not of a body's shape.
        if (error_ == EINVAL) refused_ = Refusal::NotBodyPath;
        return false;
    }
    struct stat status {};
    if (file.Fs().Fstat(file.Get(), status) != 0) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error_ = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        if (error_ == EINVAL) refused_ = Refusal::NotRegularFile;
        return false;
    }
    if (status.st_size > INT_MAX) {
        error_ = EFBIG;
        return false;
    }
    try {
        const KaPaxStr::UTF8_t key(relativePath);
        keystream_.emplace(std::string_view(key.c_str(), static_cast<size_t>(key.GetLength())));
    } catch (...) {
        error_ = ENOMEM;
        return false;
    }
    opened_ = status;
    file_ = std::move(file);
    return true;
}

bool BodyFileReader::IsOwnFailure(int error) noexcept {
    // Gone, or something else than a regular file of a sendable length in its place: the body
    // itself is lost. Anything else (no permission, a failing disk, no descriptor left, a link
    // in the file's or the directory's place) may pass, and the body is kept for it.
    return error == ENOENT || error == EISDIR || error == EINVAL || error == EFBIG;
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
