/*
 * Opens, inspects, creates, deletes and renames files by name inside one directory, which is held
 * open as an O_PATH descriptor. Every name is resolved with openat2 and RESOLVE_BENEATH, so
 * neither ".." nor a symbolic link can resolve outside that directory. Relative first normalises
 * each name. Operations that act on a named entry open its parent beneath and then use the *at
 * calls on the last segment. Most failures return false or an empty descriptor with errno set; the
 * constructor and CreateTempFile throw IOException_t instead.
 */
#include "KaPaxIo/BeneathDir_t.h"
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

using KaPaxStr::String_t;

namespace {

constexpr char TempNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int TempNameRandomChars = 10;

// An affix must stay inside one path segment, so a slash or NUL is refused; the length limit keeps
// prefix, random part and suffix bounded.
void CheckAffix(std::string_view text, const char* what) {
    if (text.size() > static_cast<size_t>(File_t::MaxAffixBytes) || text.find('/') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos) {
        std::string m = std::string("BeneathDir_t::CreateTempFile: invalid ") + what;
        throw KaPaxMsg::IllegalArgumentError_t(m.c_str());
    }
}

std::string RandomText() {
    unsigned char bytes[TempNameRandomChars];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop keeps going
    // until all TempNameRandomChars bytes have arrived.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOException_t("BeneathDir_t::CreateTempFile: no random bytes");
        }
        got += static_cast<size_t>(n);
    }
    std::string text;
    // sizeof counts the terminating NUL, hence the - 1, which leaves 62 choices: a byte of 200
    // picks index 200 % 62 = 14.
    for (unsigned char b : bytes) text += TempNameChars[b % (sizeof TempNameChars - 1)];
    return text;
}

// Opened without blocking on a FIFO; later reads and writes block as usual.
void ClearNonBlocking(const FileDescriptor_t& fd) {
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    // If the flags cannot be read, the descriptor is returned as it is, still non-blocking.
    if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

// Only this open goes by plain path, since it defines the directory everything else stays beneath.
// An empty path is refused without a call and reported as "no path".
BeneathDir_t::BeneathDir_t(const File_t& dir) : dir_(dir) {
    const String_t& path = dir.GetPath();
    if (!path.IsEmpty()) {
        do {
            fd_.Reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        } while (!fd_ && errno == EINTR);
    }
    if (!fd_) {
        std::string m = "BeneathDir_t: cannot open the directory " + path.Std() + ": " +
                        (path.IsEmpty() ? "no path" : std::strerror(errno));
        throw IOException_t(m.c_str());
    }
}

File_t BeneathDir_t::PathOf(std::string_view name) const { return File_t(dir_, String_t(std::string(name))); }

// Drops empty and "." segments, so "/a//./b/" becomes "a/b", and "" or "/" becomes ".". A ".."
// segment is kept, and RESOLVE_BENEATH rejects it when it would leave the directory.
bool BeneathDir_t::Relative(std::string_view name, std::string& relative) {
    relative.clear();
    if (name.size() > MaxNameBytes) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return false;
    }
    size_t start = 0;
    // The <= takes the text after the last slash, or the whole name when there is none, as a
    // segment too; start then passes size and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            if (!relative.empty()) relative += '/';
            relative.append(segment);
        }
        start = end + 1;
    }
    if (relative.empty()) relative = ".";
    return true;
}

FileDescriptor_t BeneathDir_t::OpenRelative(const std::string& relative, int flags, mode_t mode) const {
    if (!fd_) {
        errno = EBADF;
        return FileDescriptor_t();
    }
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is given, so the mode is passed
    // only then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // The kernel may report a race during beneath-resolution as EAGAIN, so that is retried like
    // EINTR, up to MaxResolveTries times, keeping the last errno.
    for (int tries = 0; tries < MaxResolveTries; ++tries) {
        fd = ::syscall(SYS_openat2, fd_.Get(), relative.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    return FileDescriptor_t(fd < 0 ? -1 : static_cast<int>(fd));
}

FileDescriptor_t BeneathDir_t::Open(std::string_view name, int flags, mode_t mode) const {
    std::string relative;
    if (!Relative(name, relative)) return FileDescriptor_t();
    return OpenRelative(relative, flags, mode);
}

FileDescriptor_t BeneathDir_t::OpenRead(std::string_view name) const {
    // O_NONBLOCK keeps the open itself from hanging on a FIFO with no writer.
    FileDescriptor_t fd = Open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd) ClearNonBlocking(fd);
    return fd;
}

FileDescriptor_t BeneathDir_t::OpenWrite(std::string_view name, bool append) const {
    // O_TRUNC waits until the descriptor is known to be a regular file.
    FileDescriptor_t fd = Open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : 0), 0666);
    if (!fd) return fd;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return FileDescriptor_t();
    // Only regular files are truncated or handed back for writing; anything else opened here is
    // closed and reported as EINVAL.
    if (!S_ISREG(st.st_mode)) {
        fd.Reset();
        errno = EINVAL;
        return fd;
    }
    if (!append && ::ftruncate(fd.Get(), 0) != 0) {
        // errno is saved because closing the descriptor in Reset could overwrite it.
        const int err = errno;
        fd.Reset();
        errno = err;
        return fd;
    }
    ClearNonBlocking(fd);
    return fd;
}

bool BeneathDir_t::Stat(std::string_view name, struct stat& st) const {
    // O_PATH lets Stat look at files it may not read; a final symbolic link is followed, so its
    // target is reported.
    const FileDescriptor_t fd = Open(name, O_PATH);
    return fd && ::fstat(fd.Get(), &st) == 0;
}

bool BeneathDir_t::Exists(std::string_view name) const {
    struct stat st;
    return Stat(name, st);
}

bool BeneathDir_t::IsFile(std::string_view name) const {
    struct stat st;
    return Stat(name, st) && S_ISREG(st.st_mode);
}

bool BeneathDir_t::IsDirectory(std::string_view name) const {
    struct stat st;
    return Stat(name, st) && S_ISDIR(st.st_mode);
}

bool BeneathDir_t::CanWrite(std::string_view name) const {
    const FileDescriptor_t fd = Open(name, O_PATH | O_DIRECTORY);
    // Access is tested on the opened directory through "." with the effective ids, so the answer
    // is about the directory the name resolved to beneath.
    return fd && ::faccessat(fd.Get(), ".", W_OK, AT_EACCESS) == 0;
}

bool BeneathDir_t::OpenParent(std::string_view name, FileDescriptor_t& parent, std::string& last) const {
    std::string relative;
    if (!Relative(name, relative)) return false;
    const size_t slash = relative.rfind('/');
    // The last segment is acted on by name inside its parent. "." (which is what an empty name
    // normalises to) and ".." cannot be unlinked, made or renamed that way, so both are refused.
    last = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (last == "." || last == "..") {
        errno = EINVAL;
        return false;
    }
    parent = OpenRelative(slash == std::string::npos ? std::string(".") : relative.substr(0, slash),
                          O_PATH | O_DIRECTORY, 0);
    return parent.IsOpen();
}

bool BeneathDir_t::Delete(std::string_view name) const {
    FileDescriptor_t parent;
    std::string last;
    if (!OpenParent(name, parent, last)) return false;
    if (::unlinkat(parent.Get(), last.c_str(), 0) == 0) return true;
    // Linux reports EISDIR when a directory is unlinked and POSIX allows EPERM; in either case the
    // entry is then removed as an empty directory.
    return (errno == EISDIR || errno == EPERM) && ::unlinkat(parent.Get(), last.c_str(), AT_REMOVEDIR) == 0;
}

bool BeneathDir_t::Mkdirs(std::string_view name) const {
    std::string relative;
    if (!Relative(name, relative)) return false;
    if (IsDirectory(relative)) return true;
    // One segment at a time: each directory is made inside its parent as opened beneath, so a
    // link met on the way is resolved by the kernel under the same rule.
    size_t end = 0;
    while (end != std::string::npos) {
        // Searching from end + 1 walks the prefixes: for "a/b/c", end becomes 1, 3 and then npos,
        // giving "a", "a/b" and "a/b/c".
        end = relative.find('/', end + 1);
        const std::string prefix = relative.substr(0, end);
        // continue re-tests end != npos, so the loop still stops once the full path is reached.
        if (IsDirectory(prefix)) continue;
        FileDescriptor_t parent;
        std::string last;
        if (!OpenParent(prefix, parent, last)) return false;
        // EEXIST is tolerated because another process may create the same directory in the
        // meantime; the final IsDirectory still catches a file that is in the way.
        if (::mkdirat(parent.Get(), last.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return IsDirectory(relative);
}

bool BeneathDir_t::Rename(const BeneathDir_t& from, std::string_view fromName, const BeneathDir_t& to,
                          std::string_view toName) {
    FileDescriptor_t fromParent, toParent;
    std::string fromLast, toLast;
    // Each name is resolved beneath its own directory, so a file can move between two BeneathDir_t
    // objects; renameat replaces an existing target.
    if (!from.OpenParent(fromName, fromParent, fromLast) || !to.OpenParent(toName, toParent, toLast)) return false;
    return ::renameat(fromParent.Get(), fromLast.c_str(), toParent.Get(), toLast.c_str()) == 0;
}

std::string BeneathDir_t::CreateTempFile(std::string_view prefix, std::string_view suffix) const {
    CheckAffix(prefix, "prefix");
    CheckAffix(suffix, "suffix");
    // A name collision (EEXIST) or an interrupt draws a fresh name; any other error ends the tries
    // and is reported with its errno.
    for (int tries = 0; fd_ && tries < MaxTempFileTries; ++tries) {
        std::string name = std::string(prefix) + RandomText() + std::string(suffix);
        // One segment, O_EXCL: an existing name, a link among them, is never opened.
        FileDescriptor_t created(::openat(fd_.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (created) return name;
        if (errno != EEXIST && errno != EINTR) break;
    }
    std::string m =
        "BeneathDir_t::CreateTempFile: cannot create a file in " + dir_.GetPath().Std() + ": " + std::strerror(errno);
    throw IOException_t(m.c_str());
}

}  // namespace KaPaxIo
