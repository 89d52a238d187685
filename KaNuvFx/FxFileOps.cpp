#include "KaNuvFx/FxFileOps.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxGather.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxIo/FileOutputStream_t.h"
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

namespace FxFileOps_LNS {

enum class Close { No, Yes };
enum class Length { NotSet, Zero };

// A reply without body: status, the close mark and "Content-Length: 0" or the default framing.
void Reply(HttpInputRequest& request, HttpStatusTable::E status, Close close, Length length) {
    HttpOutputResponse response = request.CreateResponse(HttpStatus(status));
    if (close == Close::Yes) response.SetConnectionClose();
    if (length == Length::Zero) response.SetBodyLength(0);
    response.Close();
}

// A reply whose own failure changes nothing more (the peer has gone): its errors are dropped.
void ReplyQuietly(HttpInputRequest& request, HttpStatusTable::E status, Length length,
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

// Moves the file `fromName`, directly in `from`, to `toName` beneath `to`, never replacing what
// has that name (false with errno EEXIST then): of two moves to one name, one fails.
bool MoveNoReplace(const BeneathDir_t& from, const std::string& fromName, const BeneathDir_t& to,
                   std::string_view toName) {
    std::string parent, last;
    if (!SplitName(toName, parent, last)) return false;
    if (last == ".") {
        errno = EEXIST;
        return false;
    }
    const FileDescriptor_t dir = to.Open(parent, O_PATH | O_DIRECTORY);
    if (!dir) return false;
    if (::renameat2(from.Get(), fromName.c_str(), dir.Get(), last.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that kind of move: a new link does not replace either.
    if (::linkat(from.Get(), fromName.c_str(), dir.Get(), last.c_str(), 0) != 0) return false;
    ::unlinkat(from.Get(), fromName.c_str(), 0);
    return true;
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

// What failed and the system's reason (errno).
std::string Cause(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// An upload that failed on the server's side, for the operator.
void LogUploadFailure(const String_t& target, const std::string& cause) noexcept {
    try {
        KaNuvHttp::ServerLog::Log(KaPaxMsg::MessageList_t(
            KaPaxMsg::Message_t(Messages::Error(Messages::FxUploadFailed) << target.c_str() << cause.c_str())));
    } catch (...) {
        NUV_TRACE(GetFxServerTracer, 1, "FxFileOps: message 985 could not be logged");
    }
}

void LogUndeletable(const String_t& path) noexcept {
    try {
        KaNuvHttp::ServerLog::Log(KaPaxMsg::MessageList_t(
            KaPaxMsg::Message_t(Messages::Error(Messages::FxOutputFileUndeletable) << path.c_str())));
    } catch (...) {
        NUV_TRACE(GetFxServerTracer, 1, "FxFileOps: message 125 could not be logged");
    }
}

}  // namespace FxFileOps_LNS

using namespace FxFileOps_LNS;

FxFileOps::FxFileOps(const KaPaxIo::File_t& base, const KaPaxIo::File_t& temp, const KaPaxIo::File_t& upload)
    : base_(base), temp_(temp), upload_(upload) {}

bool FxFileOps::FindName(const HttpInputRequest& request, const URI_t& uri, std::string& name) {
    const char* header = request.GetHeader(KaNuvHttp::HttpHeaderKey("Filename"));
    if (header && *header) return DecodeFileName(header, name);
    name = uri.GetPath().Std();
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

    const FileDescriptor_t fd = base_.OpenRead(name);
    struct stat st;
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
    const std::pair<const BeneathDir_t*, std::string> places[] = {
        {&temp_, PartialName(name)}, {&upload_, name}, {&base_, name}};
    for (const auto& [dir, file] : places) {
        if (!dir->Exists(file)) continue;
        const FileDescriptor_t fd = dir->OpenRead(file);
        struct stat st;
        // The size travels as a 32-bit "Content-Length": a larger file cannot be reported.
        if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX)
            return Reply(request, HttpStatusTable::InternalServerError, Close::Yes, Length::Zero);
        HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(st.st_size));
        response.Close();
        return;
    }
    Reply(request, HttpStatusTable::NotFound, Close::No, Length::Zero);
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
    const bool appending = mode == FxUploadMode::Append || mode == FxUploadMode::Resume;
    const String_t target = UploadPath(name);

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
    // The new temporary file Tn, when this request made one (it is then W).
    std::string fresh;
    if (!workDir) {
        try {
            fresh = temp_.CreateTempFile(TempFilePrefix);
        } catch (const KaPaxMsg::Exception_t& e) {
            LogUploadFailure(target, e.what());
            return ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::Zero);
        }
        workDir = &temp_, work = fresh;
    }
    // In append mode the target's former content, moved aside into W, and its length (negative
    // for something other than a regular file, which goes back untouched).
    bool movedAside = false;
    long long formerLength = -1;

    // Puts the target's former content back under its name (append mode). False when it stays in W.
    auto restoreTarget = [&]() {
        if (!movedAside) return true;
        struct stat now;
        if (formerLength >= 0 &&
            (::fstatat(temp_.Get(), fresh.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_size != formerLength)) {
            const FileDescriptor_t fd = temp_.Open(fresh, O_WRONLY | O_NOFOLLOW);
            if (!fd || ::ftruncate(fd.Get(), formerLength) != 0) return false;
        }
        if (!BeneathDir_t::Rename(temp_, fresh, upload_, name)) return false;
        movedAside = false;
        return true;
    };
    // A refusal before any byte was stored: Tn goes, the target is put back.
    auto refuse = [&](HttpStatusTable::E status, Length length) {
        if (movedAside) {
            restoreTarget();
        } else if (!fresh.empty()) {
            temp_.Delete(fresh);
        }
        ReplyQuietly(request, status, length);
    };
    // The same for a failure on the server's side, which the log tells first.
    auto fail = [&](const std::string& cause) {
        LogUploadFailure(target, cause);
        refuse(HttpStatusTable::InternalServerError, Length::Zero);
    };
    // What is left of Tn is kept as the partial upload, replacing an older one. Its directory in
    // T is made for it, again when a request that emptied it removed it meanwhile.
    auto keepPartial = [&]() {
        if (fresh.empty() || !temp_.Exists(fresh)) return;
        const std::string dirs = ParentOf(part);
        for (int tries = 0; tries < MaxKeepPartialTries && temp_.Mkdirs(dirs); ++tries) {
            temp_.Delete(part);
            if (BeneathDir_t::Rename(temp_, fresh, temp_, part)) return;
            if (errno != ENOENT) break;
        }
        temp_.Delete(fresh);
    };

    bool replied = false;
    try {
        if (mode == FxUploadMode::Create && upload_.Exists(name))
            return refuse(HttpStatusTable::Conflict, Length::Zero);
        if (mode == FxUploadMode::Append) {
            if (temp_.Exists(fresh) && !temp_.Delete(fresh)) {
                ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::Zero);
                LogUndeletable(temp_.PathOf(fresh).GetPath());
                return;
            }
            // A missing target, or one that cannot move, leaves nothing behind in T.
            if (!BeneathDir_t::Rename(upload_, name, temp_, fresh)) {
                const int err = errno;
                fresh.clear();
                // Appending to nothing is the client's mistake; anything else is the server's.
                if (err == ENOENT || err == ENOTDIR) return refuse(HttpStatusTable::InternalServerError, Length::Zero);
                return fail(Cause("it cannot be moved aside to be appended to", err));
            }
            movedAside = true;
            struct stat aside;
            if (::fstatat(temp_.Get(), fresh.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(aside.st_mode))
                return fail("it is no regular file, so it cannot be appended to");
            formerLength = aside.st_size;
        }
        // A regular file is replaced by the final move in one step, so that a download finds the
        // old content or the new one and a failed upload leaves the old one; anything else in the
        // way goes now.
        if (mode != FxUploadMode::Resume && upload_.Exists(name) && !upload_.IsFile(name) && !upload_.Delete(name))
            return fail(Cause("what has its name cannot be deleted", errno));
        const std::string parent = ParentOf(name);
        if (!upload_.Mkdirs(parent)) return fail(Cause("its directory cannot be made", errno));
        if (!upload_.CanWrite(parent)) return fail(Cause("its directory is not writable", errno));
        const String_t workPath = workDir->PathOf(work).GetPath();
        FileDescriptor_t fd = workDir->OpenWrite(work, appending);
        if (!fd) return fail(Cause(std::string("the working file ") + workPath.c_str() + " cannot be opened", errno));

        KaPaxIo::FileOutputStream_t out(std::move(fd), workPath.c_str());
        // Why writing W failed, when it did; a body that stops coming is the client's failure.
        std::string storeFailure;
        const auto noting = [&](auto&& step) {
            try {
                step();
            } catch (...) {
                storeFailure = CurrentCause();
                throw;
            }
        };
        try {
            std::vector<char> room(static_cast<size_t>(FxGatherBytes));
            const auto store = [&](const char* data, int n) { noting([&] { out.Write(data, n); }); };
            for (bool ended = false; !ended;)
                store(room.data(), FxGatherBlocks(request, room.data(), FxGatherBytes, FxGatherBytes, ended, store));
            noting([&] { out.Close(); });
        } catch (...) {
            try {
                out.Close();
            } catch (...) {
            }
            NUV_TRACE(GetFxServerTracer, 1,
                      "FxFileOps::PutFile: storing the body in " << workPath.c_str() << " failed");
            if (!storeFailure.empty())
                LogUploadFailure(target, std::string("storing the body in ") + workPath.c_str() + ": " + storeFailure);
            // A working file from an earlier request keeps what it holds, for the next try. So does
            // the first try of a resumable upload, unless nothing arrived: the client's probe then
            // finds it as the partial upload. Other modes never probe, so their bytes are of no use.
            if (movedAside) {
                restoreTarget();
            } else if (!fresh.empty() && (mode != FxUploadMode::Resume || SizeOf(temp_, fresh) <= 0)) {
                temp_.Delete(fresh);
            }
            replied = true;
            ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::NotSet);
            keepPartial();
            return;
        }
        // A create moves without replacing: of creates of one name at once, one is stored.
        const bool moved = mode == FxUploadMode::Create ? MoveNoReplace(temp_, fresh, upload_, name)
                                                        : BeneathDir_t::Rename(*workDir, work, upload_, name);
        if (moved) {
            if (workDir == &temp_ && work == part) PruneEmptyDirs(temp_, part);
            movedAside = false;
            fresh.clear();
            replied = true;
            ReplyQuietly(request, HttpStatusTable::OK, Length::NotSet, Close::No);
            return;
        }
        const int err = errno;
        if (mode == FxUploadMode::Create && err == EEXIST) {
            // Another upload created the name meanwhile: refused as if the file had been there first.
            return refuse(HttpStatusTable::Conflict, Length::Zero);
        }
        LogUploadFailure(target,
                         Cause(std::string("the working file ") + workPath.c_str() + " cannot take its name", err));
        replied = true;
        ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::NotSet);
        if (movedAside) {
            restoreTarget();
        } else if (!fresh.empty()) {
            temp_.Delete(fresh);
        }
        keepPartial();
    } catch (...) {
        LogUploadFailure(target, CurrentCause());
        if (!replied) ReplyQuietly(request, HttpStatusTable::InternalServerError, Length::NotSet);
        restoreTarget();
        keepPartial();
    }
}

}  // namespace KaNuvFx
