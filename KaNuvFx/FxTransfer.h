// The transfer algorithms both file-transfer clients share: a download into a local file, an
// upload from one, the "Range" value and the resume probe. A transport says how each engine
// makes its requests and what it keeps of a reply.
#pragma once
#include <cstddef>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvFx {

// The block size of a transfer when its setting is not usable, and the largest one taken: a
// block is allocated for every transfer.
constexpr int FxDefaultBlockBytes = 8192;
constexpr int FxMaxBlockBytes = 16 * 1024 * 1024;
// The bytes of an upload's file that are test-compressed to choose its deflate level, and the
// least gain (one part in this many) that keeps the body compressed.
constexpr int FxDeflateSampleBytes = 64 * 1024;
constexpr int FxDeflateGainDivisor = 16;

// An overwriting download writes a new file beside the local one and renames it over the name:
// the names it tries for that file (a random one each time, taken only when free), and the most of
// the local name's bytes that go into it (so that it fits a file system's 255).
constexpr int FxLocalTempNameTries = 16;
constexpr size_t FxLocalTempStemBytes = 200;

class FxTransport {
public:
    enum Mode : int { Overwrite = 0, Create = 1, Append = 2, Resume = 3 };

    virtual ~FxTransport() = default;
    // A GET or PUT of a transfer to `uri`.
    virtual KaNuvHttp::HttpOutputRequest CreateTransfer(const KaNuvHttp::HttpMethod& method,
                                                        const KaPaxNet::URI_t& uri) const = 0;
    // The HEAD that asks how much of an upload the server holds.
    virtual KaNuvHttp::HttpOutputRequest CreateProbe(const KaPaxNet::URI_t& uri) const = 0;
    // Called with every reply received.
    virtual void Received(const KaNuvHttp::HttpInputResponse&) const {}
};

// One transfer as the caller asked for it.
struct FxTransferSpec {
    KaPaxStr::String_t remoteName;
    KaPaxStr::String_t localFile;
    KaPaxNet::URI_t uri;
    int firstByte = 0;
    int lastByte = -1;
    FxTransport::Mode mode = FxTransport::Overwrite;
    // Tries in all; 0 or less makes none.
    int tries = 3;
    int blockBytes = FxDefaultBlockBytes;
};

struct FxPutResult {
    KaNuvHttp::HttpStatus status;
    // The reason phrase of the reply's status line (empty when no reply came).
    std::string reason;
    // The server refused the upload before it took the body.
    bool refused = false;
};

class FxTransfer {
public:
    // The "Range" value for the first and last byte; "" when none goes out.
    static std::string CalculateRange(int firstByte, int lastByte);
    // The start byte the server reports holding for the upload, NothingHeld when it answers that
    // it holds nothing of the file, -1 when it reports none otherwise (also when it refuses the probe).
    static constexpr int NothingHeld = -2;
    static int GetStartByte(const FxTransport& transport, const KaPaxStr::String_t& uriText,
                            const KaPaxStr::String_t& remoteName);
    // The query an upload URI without one gets for `mode` ("?Resume" only when the probe
    // reports a start byte within the local file, or nothing held, then from byte 0), and the
    // first byte sent.
    static std::string CheckQuery(const FxTransport& transport, const FxTransferSpec& spec, int& firstByte);
    // Sets "Filename" to the Base64 form of the name's UTF-8 bytes, when the name is not empty or
    // `always`.
    static void InsertRemoteName(const KaNuvHttp::HttpOutputRequest& request, const KaPaxStr::String_t& remoteName,
                                 bool always);
    // Downloads into the local file; the last reply's status. Mode Create on an existing local
    // file throws `exists` (an IOException_t), before anything is sent or when the name appears
    // by the time the reply arrives; no try left after read time-outs throws message 38. An
    // overwriting download replaces the local file only once the whole body has arrived.
    static KaNuvHttp::HttpStatus Get(const FxTransport& transport, const FxTransferSpec& spec,
                                     const KaNuvCore::Messages::Entry& exists);
    // Uploads from the local file; the last reply's status.
    static FxPutResult Put(const FxTransport& transport, const FxTransferSpec& spec);
    // The zlib level of an upload's body when it is deflated (the "gzip" encoding between peers of
    // this library): 1, zlib's fastest, when the first FxDeflateSampleBytes of the local file from
    // `from` shrink under it by at least one part in FxDeflateGainDivisor, else 0 (stored blocks):
    // deflating what does not shrink takes far longer than carrying it, and any level decodes to
    // the same bytes.
    static int DeflateLevel(const KaPaxStr::String_t& localFile, long long from);
    // A usable block size: `bytes` within 1 and FxMaxBlockBytes, else `fallback`.
    static int BlockBytes(int bytes, int fallback);
};

}  // namespace KaNuvFx
