#include "KaNuvFx/FxTransfer.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxGather.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/RequestDeniedByServerException.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxIo/FileInputStream_t.h"
#include "KaPaxIo/FileOutputStream_t.h"

namespace KaNuvFx {

namespace {

using KaNuvCore::Messages;
using KaNuvHttp::HttpHeaderKey;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpStatus;

// Byte positions travel as 32-bit numbers.
int ClampedLength(long long length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// What one try holds open; whatever is still open goes when the try ends.
struct Try {
    KaNuvHttp::HttpOutputRequest request;
    KaNuvHttp::HttpInputResponse reply;
    KaPaxIo::InputStream_t in;
    KaPaxIo::OutputStream_t out;

    ~Try() { Cleanup(); }
    void Cleanup() noexcept {
        for (KaPaxIo::OutputStream_t* s : {static_cast<KaPaxIo::OutputStream_t*>(&request), &out}) {
            try {
                if (!s->IsNull()) s->Close();
            } catch (...) {
            }
        }
        for (KaPaxIo::InputStream_t* s : {static_cast<KaPaxIo::InputStream_t*>(&reply), &in}) {
            try {
                if (!s->IsNull()) s->Close();
            } catch (...) {
            }
        }
        request = KaNuvHttp::HttpOutputRequest();
        reply = KaNuvHttp::HttpInputResponse();
        in = KaPaxIo::InputStream_t();
        out = KaPaxIo::OutputStream_t();
    }
};

}  // namespace

namespace FxTransfer_LNS {

// The local end of one download. A name that appears at the local path while the request travels
// (a link to another file, or a file of someone else) is never written through: every name is
// taken with O_NOFOLLOW, relative to one descriptor of the local file's directory.
//  - Overwrite writes a new file, created exclusively beside the name, and renames it over the name
//    once the body is complete, so that the former file (or a link there) is replaced, never
//    written into, and stays as it was when the download fails. A device or pipe at the name is
//    written into as it is ("/dev/null" stays a device even for a download run as root), and so is
//    a regular file in a directory where no new file can be made.
//  - Create creates the name exclusively at the first 200: a name that exists by then is refused.
//  - Append and Resume write to the file that was at the path when the call began (the one whose
//    length decided the range), or create the name exclusively when there was none.
// A file held this way that is no longer the one at the path when a reply arrives is refused.
class LocalFile {
public:
    LocalFile(const KaPaxStr::String_t& path, FxTransport::Mode mode, const Messages::Entry& exists)
        : path_(path.Std()), mode_(mode), exists_(exists) {
        const size_t slash = path_.rfind('/');
        dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        if (mode_ != FxTransport::Append && mode_ != FxTransport::Resume) return;
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            startErr_ = errno;
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or pipe is opened when the reply arrives, as it always was.
            special_ = st;
            return;
        }
        lengthAtStart_ = static_cast<long long>(st.st_size);
        // Not blocking: a pipe put at the name since the look is not waited on.
        held_.Reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!held_) {
            startErr_ = errno;
            return;
        }
        // The file looked at is the one written: another one at the name since is refused at the reply.
        struct stat opened {};
        if (::fstat(held_.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            held_.Reset();
            replacedAtStart_ = true;
            return;
        }
        ::fcntl(held_.Get(), F_SETFL, O_APPEND);
        lengthBefore_ = lengthAtStart_;
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { Abandon(); }

    // The length of the regular file a resumed download continues; -1 when there is none.
    long long ResumeLength() const {
        struct stat st {};
        if (!held_) return lengthAtStart_;
        return ::fstat(held_.Get(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }

    // The stream a try's 200 reply is written to.
    KaPaxIo::OutputStream_t Open() {
        Abandon();
        if (mode_ == FxTransport::Overwrite) return OpenReplacement();
        if (replacedAtStart_)
            NUV_THROW(KaPaxIo::IOException_t, FxClient, Messages::Error(Messages::FxLocalFileReplaced) << path_);
        if (held_) {
            CheckStillThere();
            // A try after a failed one starts from what the file held before this call
            // (Append), or continues what the failed try added (Resume).
            if (mode_ == FxTransport::Create || (mode_ == FxTransport::Append && tries_ > 0)) CutBack();
        } else if (special_) {
            KaPaxIo::FileDescriptor_t fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
            if (!fd) NotWritable(errno);
            struct stat st {};
            if (::fstat(fd.Get(), &st) != 0 || st.st_dev != special_->st_dev || st.st_ino != special_->st_ino)
                NUV_THROW(KaPaxIo::IOException_t, FxClient, Messages::Error(Messages::FxLocalFileReplaced) << path_);
            ++tries_;
            return KaPaxIo::FileOutputStream_t(std::move(fd), path_.c_str());
        } else {
            if (startErr_ != 0 && startErr_ != ENOENT) NotWritable(startErr_);
            OpenDir();
            const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                              (mode_ == FxTransport::Create ? 0 : O_APPEND);
            held_.Reset(::openat(dir_fd_.Get(), base_.c_str(), flags, 0666));
            if (!held_ && errno == EEXIST)
                NUV_THROW(KaPaxIo::IOException_t, FxClient, Messages::Error(exists_) << path_);
            if (!held_) NotWritable(errno);
            created_ = true;
        }
        ++tries_;
        KaPaxIo::FileDescriptor_t copy(::fcntl(held_.Get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) NotWritable(errno);
        return KaPaxIo::FileOutputStream_t(std::move(copy), path_.c_str());
    }

    // The body of a 200 reply was written whole and its stream closed: a replacement takes the name.
    // Only the file this download wrote takes the name: one that took the new file's name beside it
    // (in a directory others may write) is left where it is, and the download fails.
    void Commit() {
        if (temp_.empty()) return;
        if (!IsReplacement(temp_)) {
            temp_.clear();
            replacement_.Reset();
            NUV_THROW(KaPaxIo::IOException_t, FxClient,
                      Messages::Error(Messages::FxLocalFileNotPlaced)
                          << path_ << "another file took the place of the downloaded one beside it");
        }
        if (::renameat(dir_fd_.Get(), temp_.c_str(), dir_fd_.Get(), base_.c_str()) != 0) {
            const int err = errno;
            Abandon();
            NUV_THROW(KaPaxIo::IOException_t, FxClient,
                      Messages::Error(Messages::FxLocalFileNotPlaced) << path_ << std::strerror(err));
        }
        temp_.clear();
        replacement_.Reset();
    }

    // No try is left for an appending download: the local file gets back the length it had before
    // the call, and a file the call created goes (when it is still the one at its name).
    void Undo() noexcept {
        if (!held_) return;
        if (!created_) {
            ::ftruncate(held_.Get(), static_cast<off_t>(lengthBefore_));
            return;
        }
        struct stat mine {};
        struct stat named {};
        if (::fstat(held_.Get(), &mine) == 0 &&
            ::fstatat(dir_fd_.Get(), base_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino)
            ::unlinkat(dir_fd_.Get(), base_.c_str(), 0);
        held_.Reset();
    }

private:
    [[noreturn]] void NotWritable(int err) const {
        NUV_THROW(KaPaxIo::FileNotFoundException_t, FxClient,
                  Messages::Error(Messages::FxLocalFileNotWritable) << path_ << std::strerror(err));
    }

    void OpenDir() {
        if (dir_fd_) return;
        if (base_.empty() || base_ == "." || base_ == "..") NotWritable(EISDIR);
        dir_fd_.Reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) NotWritable(errno);
    }

    // The held file must still be the one at the path (through the caller's own links, if any).
    void CheckStillThere() const {
        struct stat mine {};
        struct stat named {};
        if (::fstat(held_.Get(), &mine) != 0 || ::stat(path_.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
            mine.st_ino != named.st_ino)
            NUV_THROW(KaPaxIo::IOException_t, FxClient, Messages::Error(Messages::FxLocalFileReplaced) << path_);
    }

    void CutBack() {
        const long long length = created_ || lengthBefore_ < 0 ? 0 : lengthBefore_;
        if (::ftruncate(held_.Get(), static_cast<off_t>(length)) != 0) NotWritable(errno);
        ::lseek(held_.Get(), 0, SEEK_SET);
    }

    KaPaxIo::OutputStream_t OpenReplacement() {
        OpenDir();
        struct stat st {};
        if (::fstatat(dir_fd_.Get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISLNK(st.st_mode)) {
            KaPaxIo::FileDescriptor_t fd(
                ::openat(dir_fd_.Get(), base_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
            if (!fd) NotWritable(errno);
            // A regular file put there meanwhile is replaced like any other.
            if (::fstat(fd.Get(), &st) == 0 && !S_ISREG(st.st_mode))
                return KaPaxIo::FileOutputStream_t(std::move(fd), path_.c_str());
        }
        // Beside the name, so that the rename stays within one file system; hidden, and named after
        // the file it becomes, in case a crash leaves it.
        const std::string stem = "." + base_.substr(0, FxLocalTempStemBytes) + ".nuvfx-";
        for (int attempt = 0; attempt < FxLocalTempNameTries; ++attempt) {
            unsigned char random[8];
            if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) NotWritable(errno);
            std::string name = stem;
            for (const unsigned char c : random) {
                name += "0123456789abcdef"[c >> 4];
                name += "0123456789abcdef"[c & 15];
            }
            KaPaxIo::FileDescriptor_t fd(::openat(
                dir_fd_.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
            if (!fd && errno == EEXIST) continue;
            if (!fd) return OpenInPlace(errno);
            replacement_.Reset(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
            if (!replacement_) {
                const int err = errno;
                ::unlinkat(dir_fd_.Get(), name.c_str(), 0);
                NotWritable(err);
            }
            temp_ = std::move(name);
            return KaPaxIo::FileOutputStream_t(std::move(fd), path_.c_str());
        }
        NotWritable(EEXIST);
    }

    // A directory this process may not write: the file there is written from its start, as long as
    // it is one (no link is followed); a failed download then leaves it cut.
    KaPaxIo::OutputStream_t OpenInPlace(int err) {
        if (err != EACCES && err != EPERM && err != EROFS) NotWritable(err);
        KaPaxIo::FileDescriptor_t fd(
            ::openat(dir_fd_.Get(), base_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!fd) NotWritable(errno == ENOENT ? err : errno);
        return KaPaxIo::FileOutputStream_t(std::move(fd), path_.c_str());
    }

    // Whether `name` in the local file's directory is the new file this download wrote.
    bool IsReplacement(const std::string& name) const {
        struct stat mine {};
        struct stat named {};
        return replacement_ && ::fstat(replacement_.Get(), &mine) == 0 &&
               ::fstatat(dir_fd_.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    }

    // A replacement that did not take the name goes, when its name still holds it.
    void Abandon() noexcept {
        if (temp_.empty()) return;
        if (IsReplacement(temp_)) ::unlinkat(dir_fd_.Get(), temp_.c_str(), 0);
        temp_.clear();
        replacement_.Reset();
    }

    std::string path_, dir_, base_;
    FxTransport::Mode mode_;
    const Messages::Entry& exists_;
    KaPaxIo::FileDescriptor_t dir_fd_;
    KaPaxIo::FileDescriptor_t held_;
    std::optional<struct stat> special_;
    long long lengthAtStart_ = -1;
    long long lengthBefore_ = -1;
    int startErr_ = 0;
    bool created_ = false;
    // The file looked at when the call began was no longer at its name when it was opened.
    bool replacedAtStart_ = false;
    int tries_ = 0;
    // The new file of an overwrite beside the name, and a descriptor of it to tell it by.
    std::string temp_;
    KaPaxIo::FileDescriptor_t replacement_;
};

}  // namespace FxTransfer_LNS

int FxTransfer::DeflateLevel(const KaPaxStr::String_t& localFile, long long from) {
    const KaPaxIo::FileDescriptor_t fd(::open(localFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 1;
    std::vector<Bytef> sample(FxDeflateSampleBytes);
    const ssize_t n = ::pread(fd.Get(), sample.data(), sample.size(), from > 0 ? from : 0);
    if (n <= 0) return 1;
    uLongf packed = compressBound(static_cast<uLong>(n));
    std::vector<Bytef> out(packed);
    if (::compress2(out.data(), &packed, sample.data(), static_cast<uLong>(n), 1) != Z_OK) return 1;
    const bool shrinks = packed <= static_cast<uLongf>(n - n / FxDeflateGainDivisor);
    NUV_TRACE(
        GetFxClientTracer, 9,
        "FxClient: " << n << " bytes of " << localFile << " deflate to " << packed << ": level " << (shrinks ? 1 : 0));
    return shrinks ? 1 : 0;
}

int FxTransfer::BlockBytes(int bytes, int fallback) {
    return bytes >= 1 && bytes <= FxMaxBlockBytes ? bytes : fallback;
}

std::string FxTransfer::CalculateRange(int firstByte, int lastByte) {
    char text[48];
    if (firstByte < 0 && lastByte > 0) {
        std::snprintf(text, sizeof text, "bytes=-%d", lastByte);
    } else if (firstByte >= 0 && lastByte >= firstByte) {
        std::snprintf(text, sizeof text, "bytes=%d-%d", firstByte, lastByte);
    } else if (firstByte > 0 && lastByte < 0) {
        std::snprintf(text, sizeof text, "bytes=%d-", firstByte);
    } else {
        return std::string();
    }
    return text;
}

void FxTransfer::InsertRemoteName(const KaNuvHttp::HttpOutputRequest& request, const KaPaxStr::String_t& remoteName,
                                  bool always) {
    const std::string& utf8 = remoteName.Std();
    if (utf8.empty() && !always) return;
    const KaPaxArray::CharArray_t encoded = KaNuvHttp::Encode::Base64Encode(
        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    request.SetHeader(HttpHeaderKey("Filename"), encoded.c_str());
}

int FxTransfer::GetStartByte(const FxTransport& transport, const KaPaxStr::String_t& uriText,
                             const KaPaxStr::String_t& remoteName) {
    NUV_METHOD_TRACE(GetFxProcTracer, "FxClientImpl::GetStartByte()");
    Try probe;
    try {
        probe.request = transport.CreateProbe(KaPaxNet::URI_t(uriText));
        InsertRemoteName(probe.request, remoteName, true);
        probe.request.Close();
        probe.reply = probe.request.ReceiveResponse();
    } catch (const KaNuvHttp::RequestDeniedByServerException&) {
        // A refused probe tells nothing of what the server holds: the upload starts at byte 0.
        NUV_TRACE(GetFxClientTracer, 1, "FxClient: the server refused the probe of " << uriText);
        return -1;
    }
    transport.Received(probe.reply);
    const char* length = probe.reply.GetHeader(HttpHeaderKey(HttpHeaderKey::ContentLength));
    const bool ok = probe.reply.GetStatus() == HttpStatus::OK;
    const bool none = probe.reply.GetStatus() == HttpStatus::NotFound;
    const int start = ok && length && *length ? std::atoi(length) : none ? NothingHeld : -1;
    probe.Cleanup();
    NUV_TRACE(GetFxClientTracer, 1, "FxClient: the server holds " << start << " bytes of " << uriText);
    return start;
}

std::string FxTransfer::CheckQuery(const FxTransport& transport, const FxTransferSpec& spec, int& firstByte) {
    switch (spec.mode) {
        case FxTransport::Create: return "?Create";
        case FxTransport::Append: return "?Append";
        case FxTransport::Resume: {
            const int start = GetStartByte(transport, spec.uri.ToString(), spec.remoteName);
            // A server holding more than the local file has is not continued: the bytes it would
            // append to belong to another file. The upload starts again from byte 0.
            const long long local = KaPaxIo::File_t(spec.localFile).Length();
            if (start > 0 && start <= local) {
                firstByte = start;
                return "?Resume";
            }
            // Nothing held: the whole file goes as a resumable upload, so that the server keeps
            // what arrives when it breaks off, for the next try.
            if (start == NothingHeld) {
                firstByte = 0;
                return "?Resume";
            }
            firstByte = 0;
            return "?Overwrite";
        }
        default: return "?Overwrite";
    }
}

KaNuvHttp::HttpStatus FxTransfer::Get(const FxTransport& transport, const FxTransferSpec& spec,
                                      const Messages::Entry& exists) {
    NUV_METHOD_TRACE(GetFxProcTracer, "FxClientImpl::GetFile()");
    if (spec.mode == FxTransport::Create && KaPaxIo::File_t(spec.localFile).Exists())
        NUV_THROW(KaPaxIo::IOException_t, FxClient, Messages::Error(exists) << spec.localFile);
    FxTransfer_LNS::LocalFile local(spec.localFile, spec.mode, exists);
    int first = spec.firstByte;
    const int blockBytes = BlockBytes(spec.blockBytes, FxDefaultBlockBytes);
    const int roomBytes = FxGatherRoom(blockBytes);
    std::vector<char> room(static_cast<size_t>(roomBytes));
    for (int tries = 0; tries < spec.tries; ++tries) {
        // A try after a time-out starts from what the local file holds now, never adding bytes twice.
        if (spec.mode == FxTransport::Resume && local.ResumeLength() >= 0) first = ClampedLength(local.ResumeLength());
        const std::string range = CalculateRange(first, spec.lastByte);
        Try t;
        t.request = transport.CreateTransfer(HttpMethod(HttpMethod::GET), spec.uri);
        if (!range.empty()) t.request.SetHeader(HttpHeaderKey(HttpHeaderKey::Range), range.c_str());
        InsertRemoteName(t.request, spec.remoteName, false);
        t.request.SetBodyLength(0);
        t.request.Close();
        try {
            t.reply = t.request.ReceiveResponse();
            transport.Received(t.reply);
            const HttpStatus status = t.reply.GetStatus();
            const bool ok = status == HttpStatus::OK;
            if (ok) t.out = local.Open();
            const auto store = [&](const char* data, int n) {
                if (ok && n > 0) t.out.Write(data, n);
            };
            for (bool ended = false; !ended;)
                store(room.data(), FxGatherBlocks(t.reply, room.data(), roomBytes, blockBytes, ended, store));
            KaNuvHttp::HttpInputResponse reply = t.reply;
            t.reply = KaNuvHttp::HttpInputResponse();
            reply.Close();
            if (ok) {
                KaPaxIo::OutputStream_t out = t.out;
                t.out = KaPaxIo::OutputStream_t();
                out.Close();
                local.Commit();
            }
            return status;
        } catch (const KaPaxIo::InterruptedIOException_t& e) {
            NUV_TRACE(GetFxClientTracer, 1,
                      "FxClient: read time-out on try " << (tries + 1) << " of " << spec.tries << ": " << e);
        }
    }
    if (spec.mode == FxTransport::Append) local.Undo();
    NUV_THROW(KaPaxIo::InterruptedIOException_t, FxClient, Messages::Error(Messages::FxMaxRetriesReached));
}

FxPutResult FxTransfer::Put(const FxTransport& transport, const FxTransferSpec& spec) {
    NUV_METHOD_TRACE(GetFxProcTracer, "FxClientImpl::PutFile()");
    std::string uriText = spec.uri.ToString().Std();
    const bool ownQuery = !spec.uri.GetQuery().IsEmpty();
    if (!ownQuery && !uriText.empty() && uriText.back() == '?') uriText.pop_back();
    KaPaxNet::URI_t target = spec.uri;
    int first = spec.firstByte;
    const int last = spec.lastByte;
    if (!ownQuery) target = KaPaxNet::URI_t((uriText + CheckQuery(transport, spec, first)).c_str());
    const int blockBytes = BlockBytes(spec.blockBytes, FxDefaultBlockBytes);
    const int roomBytes = FxGatherRoom(blockBytes);
    std::vector<char> room(static_cast<size_t>(roomBytes));
    const int deflateLevel = DeflateLevel(spec.localFile, first > 0 ? first : 0);
    for (int tries = 0; tries < spec.tries; ++tries) {
        // What the server kept of a timed-out try is asked again, so that no byte goes twice.
        if (tries > 0 && spec.mode == FxTransport::Resume && !ownQuery) {
            first = spec.firstByte;
            target = KaPaxNet::URI_t((uriText + CheckQuery(transport, spec, first)).c_str());
        }
        Try t;
        bool sent = false;
        try {
            t.in = KaPaxIo::FileInputStream_t(spec.localFile);
            const int available = t.in.Available();
            int from = 0;
            int to = -1;
            if (first < 0 && last > 0) {
                from = available - last >= 1 ? available - last : 0;
            } else {
                from = first >= 1 && first <= available ? first : 0;
                to = last >= from ? last : -1;
            }
            for (long long skipped = 0; skipped < from;) {
                const long long n = t.in.Skip(from - skipped);
                if (n <= 0) break;
                skipped += n;
            }
            t.request = transport.CreateTransfer(HttpMethod(HttpMethod::PUT), target);
            t.request->SetDeflateLevel(deflateLevel);
            InsertRemoteName(t.request, spec.remoteName, false);
            if (first == 0 && last < 0) t.request.SetBodyLength(available);
            try {
                long long position = from;
                // Of the block that holds the last byte only the bytes up to it go.
                const auto send = [&](const char* data, int n) {
                    if (to >= 0 && position + n - 1 > to) n = static_cast<int>(std::max(0LL, to - position + 1));
                    if (n > 0) t.request.Write(data, n);
                    position += n;
                };
                for (bool ended = false; !ended && (to < 0 || position <= to);)
                    send(room.data(), FxGatherBlocks(t.in, room.data(), roomBytes, blockBytes, ended, send));
                t.request.Close();
                sent = true;
                t.reply = t.request.ReceiveResponse();
            } catch (const KaPaxIo::InterruptedIOException_t& e) {
                NUV_TRACE(GetFxClientTracer, 1,
                          "FxClient: time-out on try " << (tries + 1) << " of " << spec.tries << ": " << e);
                // An appended body that reached the server may be stored: sending it again could add
                // it twice, so the time-out is the caller's.
                if (sent && spec.mode == FxTransport::Append) throw;
                continue;
            }
            transport.Received(t.reply);
            FxPutResult result{t.reply.GetStatus(), t.reply.GetStatusMessage(), false};
            t.Cleanup();
            return result;
        } catch (const KaNuvHttp::RequestDeniedByServerException& e) {
            NUV_TRACE(GetFxClientTracer, 1, "FxClient: the server refused the upload: " << e);
            FxPutResult result{HttpStatus(HttpStatus::InternalServerError), "", true};
            if (!t.request.IsNull()) {
                try {
                    t.reply = t.request.ReceiveResponse();
                    transport.Received(t.reply);
                    result.status = t.reply.GetStatus();
                    result.reason = t.reply.GetStatusMessage();
                } catch (...) {
                }
            }
            return result;
        }
    }
    NUV_THROW(KaPaxIo::InterruptedIOException_t, FxClient, Messages::Error(Messages::FxMaxRetriesReached));
}

}  // namespace KaNuvFx
