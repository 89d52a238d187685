#include "KaNuvFx/FxAppendAside.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <utility>
#include "KaNuvCore/Messages.h"
#include "KaNuvFx/FxFileOps.h"
#include "KaNuvFx/FxFileSupport.h"

namespace KaNuvFx {

using KaNuvCore::Messages;
using KaPaxIo::BeneathDir_t;
using KaPaxIo::FileDescriptor_t;
using namespace FxFileSupport;

FxAppendAside::FxAppendAside(const BeneathDir_t& temp, const BeneathDir_t& upload, std::string name, std::string aside)
    : temp_(temp),
      upload_(upload),
      name_(std::move(name)),
      asideName_(std::move(aside)),
      recordName_(asideName_ + FxFileOps::AsideRecordSuffix) {}

FxAppendAside::~FxAppendAside() {
    if (aside_ && !kept_) PutBack(false);
    // The record goes once the target is back under its name or never left it.
    if (recordFd_ && !aside_) ::unlinkat(temp_.Get(), recordName_.c_str(), 0);
    recordFd_.Reset();
    target_.Reset();
}

FxAppendAside::Outcome FxAppendAside::Fail(const std::string& what, int err) {
    error_ = err;
    cause_ = FxFileSupport::Cause(what, err);
    return Outcome::Failed;
}

FxAppendAside::Outcome FxAppendAside::MoveAside() {
    std::string relative;
    if (!BeneathDir_t::Relative(name_, relative)) return Fail("its name cannot be resolved", errno);
    if (relative == ".") return Fail("it is the upload directory", EISDIR);
    const size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    last_ = slash == std::string::npos ? relative : relative.substr(slash + 1);

    // The one look at the directory: everything after goes through this descriptor.
    dir_ = upload_.Open(parent, O_PATH | O_DIRECTORY);
    if (!dir_) {
        if (errno == ENOENT || errno == ENOTDIR) return Outcome::Missing;
        return Fail("its directory cannot be opened", errno);
    }
    // Only a regular file is opened (opening a device can act).
    struct stat st;
    if (::fstatat(dir_.Get(), last_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Outcome::Missing;
        return Fail("it cannot be looked at", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        refusal_ = S_ISLNK(st.st_mode) ? LinkRefusal : NotRegularRefusal;
        return Outcome::Refused;
    }
    target_.Reset(::openat(dir_.Get(), last_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!target_) {
        if (errno == ENOENT) return Outcome::Missing;
        if (errno == ELOOP) {
            refusal_ = LinkRefusal;
            return Outcome::Refused;
        }
        return Fail("it cannot be opened", errno);
    }
    if (::fstat(target_.Get(), &st) != 0) return Fail("it cannot be measured", errno);
    if (!S_ISREG(st.st_mode)) {
        refusal_ = NotRegularRefusal;
        return Outcome::Refused;
    }
    // What moves aside is recorded first, so that a server killed meanwhile leaves no file away
    // from its name without its record: the next start puts it back.
    record_.device = static_cast<unsigned long long>(st.st_dev);
    record_.inode = static_cast<unsigned long long>(st.st_ino);
    record_.length = static_cast<unsigned long long>(st.st_size);
    record_.name = relative;
    if (!IdentityOf(upload_.Get(), record_.uploadDevice, record_.uploadInode))
        return Fail("the upload directory cannot be measured", errno);
    recordFd_ = WriteAsideRecord(temp_, recordName_, record_);
    if (!recordFd_)
        return Fail("the record of its move aside cannot be written in " + temp_.GetDirectory().GetPath().Std(), errno);
    // Marked as in use before it moves into the temporary directory: a server starting meanwhile
    // does not take it for a leftover. A start that looked at it a moment ago may hold its lock.
    if (!LockWithin(target_, LOCK_EX)) target_.Reset();
    if (::unlinkat(temp_.Get(), asideName_.c_str(), 0) != 0 && errno != ENOENT) return Outcome::Undeletable;
    if (!MoveAt(dir_.Get(), last_.c_str(), temp_.Get(), asideName_.c_str(), RENAME_NOREPLACE)) {
        if (errno == ENOENT) return Outcome::Missing;
        return Fail("it cannot be moved aside to be appended to", errno);
    }
    aside_ = true;
    struct stat moved;
    // Something else than a regular file swapped in since the look: it goes back untouched.
    if (::fstatat(temp_.Get(), asideName_.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(moved.st_mode)) {
        refusal_ = NotRegularRefusal;
        return Outcome::Refused;
    }
    formerLength_ = moved.st_size;
    // Another file took the name between the look and the move: the record names it.
    if (static_cast<unsigned long long>(moved.st_dev) != record_.device ||
        static_cast<unsigned long long>(moved.st_ino) != record_.inode) {
        record_.device = static_cast<unsigned long long>(moved.st_dev);
        record_.inode = static_cast<unsigned long long>(moved.st_ino);
        record_.length = static_cast<unsigned long long>(moved.st_size);
        const std::string text = FormatAsideRecord(record_);
        if (::pwrite(recordFd_.Get(), text.data(), FxAsideRecordHeaderBytes, 0) != FxAsideRecordHeaderBytes) {
            // A record that does not name the file aside is worth nothing: it goes back at once.
            PutBack(false);
            return Fail("the record of its move aside cannot be rewritten", errno);
        }
    }
    return Outcome::Aside;
}

bool FxAppendAside::PutBack(bool keepAppended) {
    if (!aside_) return true;
    const KaPaxStr::String_t asidePath = temp_.PathOf(asideName_).GetPath();
    const KaPaxStr::String_t targetPath = upload_.PathOf(name_).GetPath();
    const auto keep = [&](const std::string& why) {
        kept_ = true;
        const std::string length = std::to_string(record_.length);
        LogQuietly([&] {
            return Messages::Error(Messages::FxAppendNotPutBack)
                   << targetPath.c_str() << why.c_str() << asidePath.c_str() << length.c_str();
        });
        return false;
    };
    if (!keepAppended && formerLength_ >= 0) {
        // Cut through a descriptor of the very file the record names: whatever else has its name in
        // the temporary directory now (a pipe, another file's hard link) is neither waited on nor cut.
        const FileDescriptor_t fd(
            ::openat(temp_.Get(), asideName_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now;
        if (!fd || ::fstat(fd.Get(), &now) != 0)
            return keep(FxFileSupport::Cause("it cannot be cut to its former length", errno));
        if (!S_ISREG(now.st_mode) || static_cast<unsigned long long>(now.st_dev) != record_.device ||
            static_cast<unsigned long long>(now.st_ino) != record_.inode)
            return keep("another file has its place in the temporary directory");
        if (now.st_size != formerLength_ && ::ftruncate(fd.Get(), formerLength_) != 0)
            return keep(FxFileSupport::Cause("it cannot be cut to its former length", errno));
    }
    // Into the directory it came from, whatever name that directory has now; never over a file
    // that took the name meanwhile.
    if (!MoveAt(temp_.Get(), asideName_.c_str(), dir_.Get(), last_.c_str(), RENAME_NOREPLACE))
        return keep(errno == EEXIST ? std::string("another file has its name")
                                    : FxFileSupport::Cause("it cannot be moved", errno));
    aside_ = false;
    return true;
}

}  // namespace KaNuvFx
