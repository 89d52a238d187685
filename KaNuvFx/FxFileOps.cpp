#include "KaNuvFx/FxFileOps.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxAppendAside.h"
#include "KaNuvFx/FxAsideRecord.h"
#include "KaNuvFx/FxFileSupport.h"
#include "KaNuvFx/FxGather.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/MessageList_t.h"

namespace KaNuvFx {

using KaNuvCore::Messages;
using KaNuvHttp::HttpInputRequest;
using KaNuvHttp::HttpOutputResponse;
using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaPaxIo::BeneathDir_t;
using KaPaxIo::FileDescriptor_t;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;

using namespace FxFileSupport;

namespace FxFileOps_LNS {

enum class Close { No, Yes };
enum class Length { NotSet, Zero };

// The answer to a store that found no room (ENOSPC, EDQUOT), which the status table lacks.
constexpr const char* NoSpaceCode = "507";
constexpr const char* NoSpaceReason = "Insufficient Storage";
// Why an upload whose name leads out of the upload directory is refused.
constexpr const char* OutsideBase = "its name leads outside the base directory";
// Why an upload onto a directory is refused: a directory is never replaced by a file.
constexpr const char* HeldByDirectory = "a directory has its name";
// Why an upload whose directory cannot be made is refused: a file has the name of one of them.
constexpr const char* DirectoryIsFile = "a file has the name of one of its directories";
bool IsNoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// The answer to a failure on the server's side with the system's reason `err`.
HttpStatus FailureStatus(int err) {
    return IsNoSpace(err) ? HttpStatus(NoSpaceCode) : HttpStatus(HttpStatusTable::InternalServerError);
}

// A reply without body: status, the close mark and "Content-Length: 0" or the default framing.
void Reply(HttpInputRequest& request, const HttpStatus& status, Close close, Length length) {
    HttpOutputResponse response = request.CreateResponse(status);
    if (std::strcmp(status.GetCode(), NoSpaceCode) == 0) response->SetReasonPhrase(NoSpaceReason);
    if (close == Close::Yes) response.SetConnectionClose();
    if (length == Length::Zero) response.SetBodyLength(0);
    response.Close();
}

// A reply whose own failure changes nothing more (the peer has gone): its errors are dropped.
void ReplyQuietly(HttpInputRequest& request, const HttpStatus& status, Length length,
                  Close close = Close::Yes) noexcept {
    try {
        Reply(request, status, close, length);
    } catch (...) {
        NUV_TRACE(GetFxServerTracer, 1, "FxFileOps: the reply could not be written");
    }
}

// The request body read and dropped; a failure only ends the reading.
void DrainBody(HttpInputRequest& request) noexcept {
    try {
        char block[FxFileOps::BlockBytes];
        while (request.Read(block, sizeof block) >= 0) {
        }
    } catch (...) {
        NUV_TRACE(GetFxServerTracer, 5, "FxFileOps: reading the request body failed");
    }
}

// The name as it resolves beneath its directory, split into the directory that holds its last
// segment (relative to the same directory, "" for it) and that segment ("." for the directory
// itself). False for a name that does not resolve.
bool SplitName(std::string_view name, std::string& parent, std::string& last) {
    std::string relative;
    if (!BeneathDir_t::Relative(name, relative)) return false;
    const size_t slash = relative.rfind('/');
    parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    last = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return true;
}

// The directory that holds the name's last segment, relative to the same directory ("" for it).
std::string ParentOf(std::string_view name) {
    std::string parent, last;
    return SplitName(name, parent, last) ? parent : std::string(name);
}

// Moves `fromName` beneath `from` to `toName` beneath `to` (MoveAt). A directory of either name
// that leads out of its directory fails with errno EXDEV; the directory itself is no file to
// move (EISDIR).
bool MoveBeneath(const BeneathDir_t& from, std::string_view fromName, const BeneathDir_t& to, std::string_view toName,
                 unsigned flags = 0) {
    std::string fromParent, fromLast, toParent, toLast;
    if (!SplitName(fromName, fromParent, fromLast) || !SplitName(toName, toParent, toLast)) return false;
    if (fromLast == "." || toLast == ".") {
        errno = EISDIR;
        return false;
    }
    const FileDescriptor_t fromDir = from.Open(fromParent, O_PATH | O_DIRECTORY);
    if (!fromDir) return false;
    const FileDescriptor_t toDir = to.Open(toParent, O_PATH | O_DIRECTORY);
    return toDir && MoveAt(fromDir.Get(), fromLast.c_str(), toDir.Get(), toLast.c_str(), flags);
}

// Removes the directories of a partial upload's name that are empty, from the deepest up; one
// that still holds something ends it.
void PruneEmptyDirs(const BeneathDir_t& temp, std::string part) {
    for (size_t slash = part.rfind('/'); slash != std::string::npos; slash = part.rfind('/')) {
        part.resize(slash);
        std::string parent, last;
        if (!SplitName(part, parent, last) || last == ".") return;
        const FileDescriptor_t dir = temp.Open(parent, O_PATH | O_DIRECTORY);
        if (!dir || ::unlinkat(dir.Get(), last.c_str(), AT_REMOVEDIR) != 0) return;
    }
}

// The partial uploads that a request of this process holds, by temporary directory (its device
// and inode: every server on one directory shares them) and name. A resumed upload holds its
// name from the choice of its working file to its reply; a probe holds it while it measures.
class HeldPartials {
public:
    using Key = std::tuple<unsigned long long, unsigned long long, std::string>;
    // False when another request still holds `key` after PartialUploadWaitMs, and at once when
    // MaxPartialUploadWaiters requests wait for it already: the waits of one name take no more
    // serving threads than that, whatever number of probes come.
    bool Take(const Key& key) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_.insert(key).second) return true;
        int& waiting = waiters_[key];
        if (waiting >= FxFileOps::MaxPartialUploadWaiters) return false;
        ++waiting;
        const bool free = freed_.wait_for(lock, std::chrono::milliseconds(FxFileOps::PartialUploadWaitMs),
                                          [&] { return held_.count(key) == 0; });
        if (--waiting == 0) waiters_.erase(key);
        if (free) held_.insert(key);
        return free;
    }
    void Give(const Key& key) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_.erase(key);
        }
        freed_.notify_all();
    }
    static HeldPartials& Instance() {
        static HeldPartials partials;
        return partials;
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::set<Key> held_;
    // The requests waiting for each held key (none: no entry).
    std::map<Key, int> waiters_;
};

// A partial upload held by this request until it ends; Held() is false when it could not be had.
class HeldPartial {
public:
    HeldPartial(const BeneathDir_t& temp, const std::string& part) {
        struct stat st;
        if (::fstat(temp.Get(), &st) != 0) {
            // A directory that cannot be measured is held by its name alone.
            st.st_dev = 0, st.st_ino = 0;
        }
        key_ = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), part};
        held_ = HeldPartials::Instance().Take(key_);
    }
    ~HeldPartial() {
        if (held_) HeldPartials::Instance().Give(key_);
    }
    HeldPartial(const HeldPartial&) = delete;
    HeldPartial& operator=(const HeldPartial&) = delete;
    bool Held() const noexcept { return held_; }

private:
    HeldPartials::Key key_;
    bool held_ = false;
};

long long SizeOf(const BeneathDir_t& dir, std::string_view name) {
    struct stat st;
    return dir.Stat(name, st) ? static_cast<long long>(st.st_size) : -1;
}

// What the exception being handled says.
std::string CurrentCause() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

// An upload that failed on the server's side.
void LogUploadFailure(const String_t& target, const std::string& cause) noexcept {
    LogQuietly([&] { return Messages::Error(Messages::FxUploadFailed) << target.c_str() << cause.c_str(); });
}

void LogUndeletable(const String_t& path) noexcept {
    LogQuietly([&] { return Messages::Error(Messages::FxOutputFileUndeletable) << path.c_str(); });
}

// An upload refused for its name.
void LogUploadRefused(const String_t& target, const char* cause) noexcept {
    LogQuietly([&] { return Messages::Warn(Messages::FxUploadRefused) << target.c_str() << cause; });
}

// Why an upload is refused for its name when an operation on it failed with `err`, or nullptr
// for a failure on the server's side: a name that leads outside its directory (EXDEV of a name
// resolved beneath it, a link swapped in meanwhile), a directory at the name, a file where one
// of its directories belongs.
const char* RefusalOf(int err) {
    if (err == EXDEV) return OutsideBase;
    if (err == EISDIR || err == ENOTEMPTY) return HeldByDirectory;
    return err == ENOTDIR ? DirectoryIsFile : nullptr;
}

// Why an upload to the name is refused before anything is made, or nullptr: its directories lead
// out of the upload directory (through a link, as the kernel resolves them) or one of them is a
// file, a directory has the name, or, for an append, the name is a symbolic link or something
// other than a regular file. A name that is not there is not refused here.
const char* RefusedTarget(const BeneathDir_t& upload, std::string_view name, bool append) {
    std::string parent, last;
    if (!SplitName(name, parent, last)) return nullptr;
    const FileDescriptor_t dir = upload.Open(parent, O_PATH | O_DIRECTORY);
    if (!dir) return RefusalOf(errno);
    if (last == ".") return HeldByDirectory;
    struct stat st;
    if (::fstatat(dir.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) return HeldByDirectory;
    if (!append) return nullptr;
    if (S_ISLNK(st.st_mode)) return FxAppendAside::LinkRefusal;
    if (!S_ISREG(st.st_mode)) return FxAppendAside::NotRegularRefusal;
    return nullptr;
}

// A new empty file directly in the temporary directory, named TempFilePrefix + random hex digits
// + `suffix`, made exclusively (never through a link) and held locked by the descriptor returned,
// its name in `name`. An empty descriptor with errno set when none can be made.
FileDescriptor_t CreateLockedTempFile(const BeneathDir_t& temp, const char* suffix, std::string& name) {
    static constexpr char Hex[] = "0123456789abcdef";
    // Without the directory's lock (another holds it too long) the file is locked a moment later.
    const FileDescriptor_t dirLock = LockDirectory(temp, LOCK_SH);
    for (int tries = 0; tries < FxFileOps::MaxTempFileTries; ++tries) {
        unsigned char bytes[8];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            if (errno == EINTR) continue;
            return FileDescriptor_t();
        }
        name = FxFileOps::TempFilePrefix;
        for (const unsigned char b : bytes) (name += Hex[b >> 4]) += Hex[b & 15];
        name += suffix;
        FileDescriptor_t fd(
            ::openat(temp.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            // Nobody else has this file open: the lock is had at once.
            if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return fd;
            const int err = errno;
            ::unlinkat(temp.Get(), name.c_str(), 0);
            errno = err;
            return FileDescriptor_t();
        }
        if (errno != EEXIST && errno != EINTR) return fd;
    }
    errno = EEXIST;
    return FileDescriptor_t();
}

// Opens the directory of `relative` (a record's name, already checked) beneath `dir`, one segment
// at a time, never through a link (O_NOFOLLOW), making a missing one; the last segment in `last`.
// An empty descriptor with errno set (ELOOP for a link, ENOTDIR for a file on the way).
FileDescriptor_t OpenRecordParent(const BeneathDir_t& dir, const std::string& relative, std::string& last) {
    FileDescriptor_t at(::openat(dir.Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t start = 0;
    for (size_t slash = relative.find('/'); at && slash != std::string::npos; slash = relative.find('/', start)) {
        const std::string segment = relative.substr(start, slash - start);
        start = slash + 1;
        constexpr int Flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        FileDescriptor_t next(::openat(at.Get(), segment.c_str(), Flags));
        if (!next && errno == ENOENT && (::mkdirat(at.Get(), segment.c_str(), 0777) == 0 || errno == EEXIST))
            next.Reset(::openat(at.Get(), segment.c_str(), Flags));
        at = std::move(next);
    }
    last = relative.substr(start);
    return at;
}

// How an aside found at start was settled.
enum class Aside { Kept, PutBack, Removed };

// Settles the aside `aside` of the temporary directory, held open (read and write) and locked by
// `fd` with the status `st`, whose server ended: its record says where it came from. With a
// record that names another file, an empty aside is a new file that never received its target
// (removed); otherwise, and with no record, it cannot be told (kept and reported). With its
// record it goes back under its name, cut to its former length (the part of the append that had
// arrived is dropped, as a failed append drops it), unless something has that name meanwhile,
// the upload directory is another or the name cannot be reached without a link: then it is kept
// and both paths are reported.
Aside SettleAside(const BeneathDir_t& temp, const BeneathDir_t& upload, const std::string& aside,
                  const FileDescriptor_t& fd, const struct stat& st) {
    const std::string recordName = aside + FxFileOps::AsideRecordSuffix;
    const String_t asidePath = temp.PathOf(aside).GetPath();
    const FileDescriptor_t recordFd(
        ::openat(temp.Get(), recordName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A record still held belongs to a running request.
    if (recordFd && ::flock(recordFd.Get(), LOCK_EX | LOCK_NB) != 0) return Aside::Kept;
    FxAsideRecord r;
    bool recorded = false;
    struct stat rst;
    if (recordFd && ::fstat(recordFd.Get(), &rst) == 0 && S_ISREG(rst.st_mode) &&
        rst.st_size <= static_cast<off_t>(FxFileOps::MaxAsideRecordBytes)) {
        std::string text(static_cast<size_t>(rst.st_size), '\0');
        recorded = ::pread(recordFd.Get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                   ParseAsideRecord(text, r);
    }
    const bool same = recorded && r.device == static_cast<unsigned long long>(st.st_dev) &&
                      r.inode == static_cast<unsigned long long>(st.st_ino);
    if (!same) {
        // The record's move never happened: the aside is the request's empty new file. Without a
        // record an empty aside may be an empty file of an earlier version's append: kept.
        if (recorded && st.st_size == 0 && st.st_nlink == 1 && ::unlinkat(temp.Get(), aside.c_str(), 0) == 0) {
            ::unlinkat(temp.Get(), recordName.c_str(), 0);
            return Aside::Removed;
        }
        LogQuietly([&] { return Messages::Error(Messages::FxAsideFileKept) << asidePath; });
        return Aside::Kept;
    }
    const String_t targetPath = upload.PathOf(r.name).GetPath();
    const std::string length = std::to_string(r.length);
    auto keep = [&](const std::string& why) {
        LogQuietly([&] {
            return Messages::Error(Messages::FxAsideNotPutBack)
                   << asidePath << length.c_str() << targetPath << why.c_str();
        });
        return Aside::Kept;
    };
    // Another name of the same file (a hard link made in the temporary directory, to a file of
    // someone else's) would be moved and cut with it.
    if (st.st_nlink > 1) return keep("it has " + std::to_string(st.st_nlink) + " links, so it is not only the aside");
    unsigned long long device = 0, inode = 0;
    if (!IdentityOf(upload.Get(), device, inode) || device != r.uploadDevice || inode != r.uploadInode)
        return keep("it came from another upload directory than " + upload.GetDirectory().GetPath().Std());
    std::string last;
    const FileDescriptor_t parent = OpenRecordParent(upload, r.name, last);
    if (!parent) return keep(Cause("its directory cannot be reached without a link", errno));
    if (!MoveAt(temp.Get(), aside.c_str(), parent.Get(), last.c_str(), RENAME_NOREPLACE))
        return keep(errno == EEXIST ? std::string("another file has its name") : Cause("it cannot be moved", errno));
    if (static_cast<unsigned long long>(st.st_size) > r.length)
        (void)::ftruncate(fd.Get(), static_cast<off_t>(r.length));
    ::unlinkat(temp.Get(), recordName.c_str(), 0);
    LogQuietly([&] { return Messages::Warn(Messages::FxAsidePutBack) << targetPath << asidePath << length.c_str(); });
    return Aside::PutBack;
}

}  // namespace FxFileOps_LNS

using namespace FxFileOps_LNS;

FxFileOps::FxFileOps(const KaPaxIo::File_t& base, const KaPaxIo::File_t& temp, const KaPaxIo::File_t& upload)
    : base_(base), temp_(OpenWorkDirectory(temp)), upload_(upload) {}

bool FxFileOps::FindName(const HttpInputRequest& request, const URI_t& uri, std::string& name) {
    const char* header = request.GetHeader(KaNuvHttp::HttpHeaderKey("Filename"));
    if (header && *header) return DecodeFileName(header, name);
    // The path's leading '/' parts it from the server's path, it is no part of the name: a name
    // is held to the same bounds in either place.
    const std::string_view path = uri.GetPath().View();
    name = path.starts_with('/') ? path.substr(1) : path;
    return IsSafeFileName(name);
}

void FxFileOps::SendBadRequest(HttpInputRequest& request) {
    Reply(request, HttpStatusTable::BadRequest, Close::Yes, Length::Zero);
}

String_t FxFileOps::DownloadPath(std::string_view name) const { return base_.PathOf(name).GetPath(); }

String_t FxFileOps::UploadPath(std::string_view name) const { return upload_.PathOf(name).GetPath(); }

void FxFileOps::GetFile(HttpInputRequest& request, const URI_t& uri) {
    std::string name;
    if (!FindName(request, uri, name)) return SendBadRequest(request);
    DrainBody(request);

    // Only a regular file is served; anything else is not even opened (opening a device can act).
    struct stat st;
    const FileDescriptor_t fd = base_.IsFile(name) ? base_.OpenRead(name) : FileDescriptor_t();
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Reply(request, HttpStatusTable::NotFound, Close::Yes, Length::Zero);
    const FxByteRange range =
        ReadRange(request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Range)), st.st_size);

    // The bytes to send, bounded by the length measured at the open.
    const long long available = st.st_size > range.skip ? st.st_size - range.skip : 0;
    const long long count = range.count < 0 ? available : std::min(range.count, available);
    HttpOutputResponse response;
    bool whole = false;
    try {
        request.Close();
        response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        // The file's bytes go down to the connection as they are: on a plain one the system sends
        // them from the file itself. Fewer than counted: the file shrank meanwhile.
        whole = count <= 0 || response->WriteFile(fd.Get(), range.skip, count) == count;
        if (whole) response.Close();
    } catch (...) {
        whole = false;
    }
    if (!whole) {
        // The reply may have begun: it is cut off, never ended as if the file were whole.
        if (!response.IsNull()) response->Abort();
        NUV_TRACE(GetFxServerTracer, 1,
                  "FxFileOps::GetFile: the download of " << DownloadPath(name).c_str() << " broke off");
    }
}

void FxFileOps::HeadRequest(HttpInputRequest& request, const URI_t& uri) {
    std::string name;
    if (!FindName(request, uri, name)) return SendBadRequest(request);
    // A resumed upload of the name that still runs (one whose connection was cut may still be
    // storing what arrived) is waited for: the size told is what it left.
    const HeldPartial held(temp_, PartialName(name));
    if (!held.Held()) return Reply(request, HttpStatusTable::Conflict, Close::Yes, Length::Zero);
    const std::pair<const BeneathDir_t*, std::string> places[] = {
        {&temp_, PartialName(name)}, {&upload_, name}, {&base_, name}};
    for (const auto& [dir, file] : places) {
        // Only a regular file holds bytes of an upload (what a download or a resume would use):
        // a directory, pipe or device there is no file, as for a download, and is not opened.
        // A file that goes (an upload moved it) or is replaced by something else between the
        // look and the open is not there, as it would not be for a download a moment later.
        struct stat st;
        if (!dir->Stat(file, st) || !S_ISREG(st.st_mode)) continue;
        const FileDescriptor_t fd = dir->OpenRead(file);
        if (!fd && (errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP)) continue;
        if (fd && ::fstat(fd.Get(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
        // The size travels as a 32-bit "Content-Length": a larger file cannot be reported.
        if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_size > INT_MAX)
            return Reply(request, HttpStatusTable::InternalServerError, Close::Yes, Length::Zero);
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(st.st_size));
        response.Close();
        return;
    }
    Reply(request, HttpStatusTable::NotFound, Close::No, Length::Zero);
}

int FxFileOps::RemoveLeftovers() const {
    // No request makes a new file while the directory is looked through.
    const FileDescriptor_t dirLock = LockDirectory(temp_, LOCK_EX);
    FileDescriptor_t listing = temp_.Open("", O_RDONLY | O_DIRECTORY);
    if (!dirLock || !listing) {
        NUV_TRACE(GetFxServerTracer, 1, "FxFileOps::RemoveLeftovers: the temporary directory cannot be looked through");
        return 0;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing.Get()), ::closedir);
    if (!dir) return 0;
    (void)listing.Release();
    std::vector<std::string> names, records;
    int seen = 0;
    for (const dirent* e; seen < MaxLeftoverScanEntries && (e = ::readdir(dir.get())) != nullptr; ++seen) {
        const std::string_view entry(e->d_name);
        if (!entry.starts_with(TempFilePrefix)) continue;
        if (entry.ends_with(TempFileSuffix) || entry.ends_with(AsideFileSuffix)) names.emplace_back(entry);
        if (entry.ends_with(std::string(AsideFileSuffix) + AsideRecordSuffix)) records.emplace_back(entry);
    }
    int removed = 0;
    long long bytes = 0;
    for (const std::string& name : names) {
        // Only a regular file directly in the directory; a link is not followed, a device not opened.
        struct stat st;
        if (::fstatat(temp_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool aside = name.ends_with(AsideFileSuffix);
        // An aside may go back under its name cut to its former length.
        const FileDescriptor_t fd(::openat(
            temp_.Get(), name.c_str(), (aside ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened;
        if (!fd || ::fstat(fd.Get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
            continue;
        // A running server holds each of its files locked. One that was moved away meanwhile (an
        // upload that ended) is not this name's any more.
        struct stat still;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 ||
            ::fstatat(temp_.Get(), name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 || still.st_ino != st.st_ino ||
            still.st_dev != st.st_dev)
            continue;
        if (aside) {
            if (SettleAside(temp_, upload_, name, fd, opened) == Aside::Removed) ++removed;
            continue;
        }
        if (::unlinkat(temp_.Get(), name.c_str(), 0) != 0) continue;
        ++removed;
        bytes += opened.st_size;
    }
    // A record whose aside is gone (the append ended, or its file went back) is of no use.
    for (const std::string& record : records) {
        const std::string aside = record.substr(0, record.size() - std::strlen(AsideRecordSuffix));
        struct stat st;
        if (::fstatat(temp_.Get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
        const FileDescriptor_t fd(
            ::openat(temp_.Get(), record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(temp_.Get(), record.c_str(), 0);
    }
    if (removed > 0) {
        LogQuietly([&] {
            return Messages::Warn(Messages::FxLeftoversRemoved)
                   << std::to_string(removed).c_str() << std::to_string(bytes).c_str()
                   << temp_.GetDirectory().GetPath();
        });
    }
    return removed;
}

std::string FxFileOps::PartialName(std::string_view name) {
    std::string relative;
    if (!BeneathDir_t::Relative(name, relative) || relative == ".") return std::string(name) + PartSuffix;
    std::string part;
    size_t start = 0;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
        part.append(relative, start, slash - start).append(PartDirSuffix) += '/';
        start = slash + 1;
    }
    return part.append(relative, start).append(PartSuffix);
}

void FxFileOps::PutFile(HttpInputRequest& request, const URI_t& uri) {
    const FxUploadMode mode = ReadUploadMode(uri);
    std::string name;
    if (!FindName(request, uri, name)) return SendBadRequest(request);
    const std::string part = PartialName(name);
    const bool append = mode == FxUploadMode::Append;
    const bool appending = append || mode == FxUploadMode::Resume;
    const String_t target = UploadPath(name);

    // A refused name is the client's mistake: 403 before anything is made.
    if (const char* refusal = RefusedTarget(upload_, name, append)) {
        LogUploadRefused(target, refusal);
        return ReplyQuietly(request, HttpStatusTable::Forbidden, Length::Zero);
    }

    // A resumed upload holds the name's partial upload until its reply, so that it never appends
    // where another request of the name still appends, and a probe meanwhile waits for its end.
    std::optional<HeldPartial> held;
    if (mode == FxUploadMode::Resume) {
        held.emplace(temp_, part);
        if (!held->Held()) {
            LogUploadRefused(target, "another resumed upload of its name still runs");
            return ReplyQuietly(request, HttpStatusTable::Conflict, Length::Zero);
        }
    }
    // The working file W, in the temporary or the upload directory.
    const BeneathDir_t* workDir = nullptr;
    std::string work;
    if (mode == FxUploadMode::Resume) {
        if (temp_.IsFile(part)) {
            workDir = &temp_, work = part;
        } else if (upload_.IsFile(name)) {
            workDir = &upload_, work = name;
        }
    }
    // The new temporary file Tn, when this request made one (it is then W), and the lock that
    // marks it as in use until it is settled: a server starting meanwhile leaves it alone. In
    // append mode Tn is where the target moves aside (FxAppendAside), named so that it is never
    // removed at start.
    std::string fresh;
    FileDescriptor_t inUse;
    if (!workDir) {
        std::string made;
        inUse = CreateLockedTempFile(temp_, append ? AsideFileSuffix : TempFileSuffix, made);
        if (!inUse) {
            const int err = errno;
            LogUploadFailure(
                target,
                Cause(std::string("no temporary file can be made in ") + temp_.GetDirectory().GetPath().c_str(), err));
            return ReplyQuietly(request, FailureStatus(err), Length::Zero);
        }
        fresh = made;
        workDir = &temp_, work = fresh;
    }
    // Append mode: the target, aside in Tn from its move to its put-back.
    std::optional<FxAppendAside> aside;
    // Tn goes; in append mode a target aside goes back with its former length instead (and stays
    // aside, with its record, when it cannot).
    auto dropFresh = [&]() {
        if (aside && aside->IsAside()) {
            aside->PutBack(false);
        } else if (!fresh.empty()) {
            temp_.Delete(fresh);
        }
    };
    // Once Tn is settled (moved to its name, kept as the partial upload, put back or removed) it
    // is no longer marked as in use. That comes before the reply: the client never sees the reply
    // before the space of a removed file is free again.
    auto release = [&]() {
        aside.reset();
        inUse.Reset();
    };
    // A refusal before any byte was stored: Tn goes, the target is put back.
    auto refuse = [&](const HttpStatus& status, Length length) {
        dropFresh();
        release();
        ReplyQuietly(request, status, length);
    };
    // The same for a failure on the server's side (the system's reason `err`), which the log
    // tells first: 507 for a full disk. A name that turned out meanwhile to lead outside the base
    // directory (a link swapped in, EXDEV of a name resolved beneath it), to be a directory or to
    // have a file for one of its directories is refused as it would have been at the start.
    auto fail = [&](const std::string& cause, int err) {
        if (const char* refusal = RefusalOf(err)) {
            LogUploadRefused(target, refusal);
            return refuse(HttpStatusTable::Forbidden, Length::Zero);
        }
        LogUploadFailure(target, cause);
        refuse(FailureStatus(err), Length::Zero);
    };
    // What is left of Tn is kept as the partial upload, replacing an older one. Its directory in
    // T is made for it, again when a request that emptied it removed it meanwhile. An append's Tn
    // holds another file's content: never.
    auto keepPartial = [&]() {
        if (append || fresh.empty() || !temp_.Exists(fresh)) return;
        const std::string dirs = ParentOf(part);
        for (int tries = 0; tries < MaxKeepPartialTries && temp_.Mkdirs(dirs); ++tries) {
            temp_.Delete(part);
            if (MoveBeneath(temp_, fresh, temp_, part)) return;
            if (errno != ENOENT) break;
        }
        temp_.Delete(fresh);
    };
    // The reply to a failed store or move (P9, P10): no length set, the connection closed.
    bool replied = false;
    auto replyFailed = [&](const HttpStatus& status) {
        replied = true;
        ReplyQuietly(request, status, Length::NotSet);
    };

    try {
        if (mode == FxUploadMode::Create && upload_.Exists(name))
            return refuse(HttpStatusTable::Conflict, Length::Zero);
        if (append) {
            aside.emplace(temp_, upload_, name, fresh);
            switch (aside->MoveAside()) {
                case FxAppendAside::Outcome::Aside: break;
                case FxAppendAside::Outcome::Missing:
                    // Appending to nothing is the client's mistake; nothing is left behind in T.
                    return refuse(HttpStatusTable::InternalServerError, Length::Zero);
                case FxAppendAside::Outcome::Refused:
                    // Something else than a regular file swapped in since the start: refused as it
                    // would have been then.
                    LogUploadRefused(target, aside->Refusal());
                    return refuse(HttpStatusTable::Forbidden, Length::Zero);
                case FxAppendAside::Outcome::Failed: return fail(aside->Cause(), aside->Error());
                case FxAppendAside::Outcome::Undeletable:
                    release();
                    ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::Zero);
                    LogUndeletable(temp_.PathOf(fresh).GetPath());
                    return;
            }
        }
        // The system's reason, taken before anything else can change errno.
        const auto failWithErrno = [&](const char* what) {
            const int err = errno;
            fail(Cause(what, err), err);
        };
        // An append's directory is held (it goes back there): nothing to make or clear by path.
        if (!append) {
            // A regular file is replaced by the final move in one step, so that a download finds
            // the old content or the new one and a failed upload leaves the old one; anything else
            // in the way goes now.
            if (mode != FxUploadMode::Resume && upload_.Exists(name) && !upload_.IsFile(name) && !upload_.Delete(name))
                return failWithErrno("what has its name cannot be deleted");
            const std::string parent = ParentOf(name);
            if (!upload_.Mkdirs(parent)) return failWithErrno("its directory cannot be made");
            if (!upload_.CanWrite(parent)) return failWithErrno("its directory is not writable");
        }
        const String_t workPath = workDir->PathOf(work).GetPath();
        FileDescriptor_t fd = workDir->OpenWrite(work, appending);
        if (!fd) {
            const int err = errno;
            return fail(Cause(std::string("the working file ") + workPath.c_str() + " cannot be opened", err), err);
        }

        // The errno of the write or close of W that failed; a body that stops coming is the
        // client's failure.
        int storeError = 0;
        bool bodyBroke = false;
        try {
            std::vector<char> room(static_cast<size_t>(FxGatherBytes));
            const auto store = [&](const char* data, int n) {
                if (storeError == 0) storeError = WriteAll(fd.Get(), data, n);
            };
            for (bool ended = false; !ended && storeError == 0;)
                store(room.data(), FxGatherBlocks(request, room.data(), FxGatherBytes, FxGatherBytes, ended, store));
        } catch (...) {
            bodyBroke = true;
        }
        const int closeError = fd.Close();
        if (storeError == 0 && !bodyBroke) storeError = closeError;
        if (storeError != 0 || bodyBroke) {
            NUV_TRACE(GetFxServerTracer, 1,
                      "FxFileOps::PutFile: storing the body in " << workPath.c_str() << " failed");
            if (storeError != 0)
                LogUploadFailure(target, Cause(std::string("storing the body in ") + workPath.c_str(), storeError));
            // A working file from an earlier request keeps what it holds, for the next try. So does
            // the first try of a resumable upload, unless nothing arrived: the client's probe then
            // finds it as the partial upload. Other modes never probe, so their bytes are of no use.
            if (append || mode != FxUploadMode::Resume || SizeOf(temp_, fresh) <= 0) dropFresh();
            keepPartial();
            release();
            replyFailed(FailureStatus(storeError));
            return;
        }
        // An append goes back where it came from, never over what took its name meanwhile; one
        // that cannot stays aside with its record (reported) and did not take place. A create
        // moves without replacing: of creates of one name at once, one is stored.
        const bool moved =
            append ? aside->PutBack(true)
                   : MoveBeneath(*workDir, work, upload_, name, mode == FxUploadMode::Create ? RENAME_NOREPLACE : 0);
        if (moved) {
            if (workDir == &temp_ && work == part) PruneEmptyDirs(temp_, part);
            fresh.clear();
            release();
            replied = true;
            ReplyQuietly(request, HttpStatusTable::OK, Length::NotSet, Close::No);
            return;
        }
        const int err = errno;
        if (append) {
            release();
            return replyFailed(HttpStatus(HttpStatusTable::InternalServerError));
        }
        if (mode == FxUploadMode::Create && err == EEXIST) {
            // Another upload created the name meanwhile: refused as if the file had been there first.
            return refuse(HttpStatusTable::Conflict, Length::Zero);
        }
        const char* refusal = RefusalOf(err);
        if (refusal) {
            LogUploadRefused(target, refusal);
        } else {
            LogUploadFailure(target,
                             Cause(std::string("the working file ") + workPath.c_str() + " cannot take its name", err));
        }
        dropFresh();
        keepPartial();
        release();
        if (refusal) return ReplyQuietly(request, HttpStatusTable::Forbidden, Length::Zero);
        replyFailed(FailureStatus(err));
    } catch (...) {
        LogUploadFailure(target, CurrentCause());
        if (append) dropFresh();
        keepPartial();
        release();
        if (!replied) ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::NotSet);
    }
}

}  // namespace KaNuvFx
