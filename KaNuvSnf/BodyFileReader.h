// Reads a stored body file back in plain form for its delivery. The file is opened once and sized
// from the open descriptor, so its path is looked up once, and the body is read straight into
// the caller's buffer and descrambled there: no stream objects and no copy through a read-ahead
// buffer for each request delivered.
#pragma once
#include <sys/stat.h>
#include <optional>
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxStr/String_t.h"
#include "KaSecIo/XORKeystream.h"

namespace KaNuvSnf {

class BodyFileReader {
public:
    BodyFileReader() = default;
    BodyFileReader(const BodyFileReader&) = delete;
    BodyFileReader& operator=(const BodyFileReader&) = delete;

    // Opens the body file `fullPath`, scrambled with the key of `relativePath` (as FileHandler
    // writes it). False when it is missing, not a regular file (a directory, a FIFO: opened
    // without blocking and refused), cannot be opened, or is too long to announce as a body; also
    // when its path is not a body path beneath the buffer directory (FileHandler::IsBodyPath) or
    // the file is a link: such a file is never opened. The directory is checked and the file
    // opened through the directory's descriptor (FileHandler::OpenBodyFile). After a failure,
    // Error() tells why.
    bool Open(const KaPaxStr::String_t& fullPath, const KaPaxStr::String_t& relativePath);
    // Why the last Open failed: the errno of the failed call, EISDIR for a directory in the
    // file's place, EINVAL for another file that is not a regular one (a FIFO, a device), EFBIG
    // for a file too long to send; 0 after a successful Open.
    int Error() const noexcept { return error_; }
    // What the last Open refused without an error of the system: the path is not a body path of
    // the buffer (snfd<X>/snf<Y> beneath it), or another file than a regular one is in the body's
    // place. Both come with Error() EINVAL.
    enum class Refusal { None, NotBodyPath, NotRegularFile };
    Refusal Refused() const noexcept { return refused_; }
    // Whether a failure `error` (Error()) is the body's own: the file is gone, or something that
    // is no body is in its place. Any other (EACCES, EIO, ENFILE, ELOOP for a link in the file's
    // or the directory's place, ...) may pass: the request waits and its body is kept.
    static bool IsOwnFailure(int error) noexcept;
    // The file's length when it was opened.
    int Length() const noexcept { return static_cast<int>(opened_.st_size); }
    // Up to `length` plain bytes into `buffer`: the count, 0 at the end of the file, -1 on a
    // failed read or when nothing is open.
    int Read(char* buffer, int length);
    // Whether the file open here is still the one that was opened, unchanged: still linked under
    // a name, with the same size and the same modification and change times. False when nothing
    // is open.
    bool Unchanged() const;
    // Closes what is open.
    void Close() noexcept {
        file_ = KaPaxIo::FsDescriptor_t();
        keystream_.reset();
        opened_ = {};
    }

private:
    KaPaxIo::FsDescriptor_t file_;
    std::optional<KaSecIo::XORKeystream> keystream_;
    int error_ = 0;
    Refusal refused_ = Refusal::None;
    // The file's status when it was opened (its size is the body's length, checked to fit an int).
    struct stat opened_ {};
};

}  // namespace KaNuvSnf
