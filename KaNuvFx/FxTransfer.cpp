#include "KaNuvFx/FxTransfer.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <filesystem>
#include <system_error>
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

// Puts the local file of an appending download back to the length it had before the transfer, so
// that a try after a failed one does not add the same bytes twice; a file the transfer created goes.
void CutBack(const std::string& path, long long length) {
    std::error_code ignored;
    if (length < 0) {
        std::filesystem::remove(path, ignored);
    } else if (std::filesystem::is_regular_file(path, ignored)) {
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(length), ignored);
    }
}

// Whether an overwriting download may delete what is at `path` before writing a new file: a regular
// file or a symbolic link, not a device, pipe or socket (those are written into as they are, as
// "/dev/null" must stay a device even for a download run as root).
bool IsReplaceable(const KaPaxStr::String_t& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

}  // namespace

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
    const KaPaxIo::File_t file(spec.localFile);
    if (spec.mode == FxTransport::Create && file.Exists())
        NUV_THROW(KaPaxIo::IOException_t, FxClient, Messages::Error(exists) << spec.localFile);
    const bool appending = spec.mode == FxTransport::Append || spec.mode == FxTransport::Resume;
    const long long lengthBefore = file.IsFile() ? file.Length() : -1;
    int first = spec.firstByte;
    const int blockBytes = BlockBytes(spec.blockBytes, FxDefaultBlockBytes);
    const int roomBytes = FxGatherRoom(blockBytes);
    std::vector<char> room(static_cast<size_t>(roomBytes));
    for (int tries = 0; tries < spec.tries; ++tries) {
        // A try after a time-out starts from what the local file holds now, never adding bytes twice.
        if (spec.mode == FxTransport::Append && tries > 0) CutBack(spec.localFile.Std(), lengthBefore);
        if (spec.mode == FxTransport::Resume && file.IsFile()) first = ClampedLength(file.Length());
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
            if (ok) {
                if (spec.mode == FxTransport::Overwrite && IsReplaceable(spec.localFile)) file.Delete();
                t.out = KaPaxIo::FileOutputStream_t(spec.localFile, appending);
            }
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
            }
            return status;
        } catch (const KaPaxIo::InterruptedIOException_t& e) {
            NUV_TRACE(GetFxClientTracer, 1,
                      "FxClient: read time-out on try " << (tries + 1) << " of " << spec.tries << ": " << e);
        }
    }
    if (spec.mode == FxTransport::Append && spec.tries > 0) CutBack(spec.localFile.Std(), lengthBefore);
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
