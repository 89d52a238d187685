// A directory held open by its descriptor, and the file operations on names beneath it.
// The kernel resolves every name beneath the directory (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS): a ".." that climbs out, an absolute symbolic link or a link that
// leads out fails as a missing file does (errno EXDEV), so a name that came from the network
// reaches nothing outside. Names are taken relative to the directory: a leading '/' does not
// make them absolute, empty and "." segments are dropped, and the empty name is the directory.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <string_view>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class BeneathDir_t {
public:
    // Longest name taken, in bytes; a longer one fails with ENAMETOOLONG.
    static constexpr size_t MaxNameBytes = 4096;
    // Tries of a resolution that the kernel asks to repeat (EAGAIN, EINTR: a rename ran meanwhile).
    static constexpr int MaxResolveTries = 64;
    // Names CreateTempFile tries before it gives up.
    static constexpr int MaxTempFileTries = 100;

    BeneathDir_t() = default;
    // Opens the directory (O_PATH); IOException_t when it is no directory or cannot be opened.
    explicit BeneathDir_t(const File_t& dir);
    BeneathDir_t(BeneathDir_t&&) noexcept = default;
    BeneathDir_t& operator=(BeneathDir_t&&) noexcept = default;

    bool IsOpen() const noexcept { return fd_.IsOpen(); }
    int Get() const noexcept { return fd_.Get(); }
    const File_t& GetDirectory() const noexcept { return dir_; }
    // The directory's path joined with the name, for messages and permission checks.
    File_t PathOf(std::string_view name) const;

    // openat2 of the name beneath the directory with these open flags (O_CLOEXEC added). An
    // empty descriptor with errno set when it fails.
    FileDescriptor_t Open(std::string_view name, int flags, mode_t mode = 0) const;
    // For reading, whatever the name is (the caller looks at its type). A FIFO does not block
    // the open; reads block as usual.
    FileDescriptor_t OpenRead(std::string_view name) const;
    // A regular file for writing: created (mode 0666 before the umask) when missing, emptied
    // unless `append`. Anything other than a regular file fails (EINVAL, or ENXIO for a FIFO
    // without reader) without waiting.
    FileDescriptor_t OpenWrite(std::string_view name, bool append) const;

    // fstat of what the name resolves to beneath the directory (links inside followed).
    bool Stat(std::string_view name, struct stat& st) const;
    bool Exists(std::string_view name) const;
    bool IsFile(std::string_view name) const;
    bool IsDirectory(std::string_view name) const;
    // Whether the effective user may write into the directory the name resolves to.
    bool CanWrite(std::string_view name) const;

    // Removes the file (or symbolic link, or empty directory) of that name; the last segment
    // is not followed, so a link goes, not what it points to.
    bool Delete(std::string_view name) const;
    // Makes the directory and its missing parents; true when it is a directory afterwards.
    bool Mkdirs(std::string_view name) const;
    // Moves `fromName` beneath `from` to `toName` beneath `to`, replacing a file there (renameat);
    // the last segments are not followed.
    static bool Rename(const BeneathDir_t& from, std::string_view fromName, const BeneathDir_t& to,
                       std::string_view toName);
    // A new empty file directly in the directory, named prefix + random text + suffix, made with
    // O_EXCL and mode 0600; returns its name. IllegalArgumentError_t for a prefix or suffix with
    // '/', NUL or more than File_t::MaxAffixBytes bytes; IOException_t when none can be made.
    std::string CreateTempFile(std::string_view prefix, std::string_view suffix = ".tmp") const;

    // The name as it is resolved: segments joined by '/', without empty and "." segments; "."
    // for the directory itself. False (errno set) for a NUL or an over-long name.
    static bool Relative(std::string_view name, std::string& relative);

private:
    // The directory that holds the last segment, opened beneath, and that segment. The segment
    // is never empty, "." or "..".
    bool OpenParent(std::string_view name, FileDescriptor_t& parent, std::string& last) const;
    FileDescriptor_t OpenRelative(const std::string& relative, int flags, mode_t mode) const;

    FileDescriptor_t fd_;
    File_t dir_;
};

}  // namespace KaPaxIo
