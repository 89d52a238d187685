// Fuzz target for the server's reading of a request: the request line, the header block and
// the body framing the head chooses (length, chunks, none; inflation). The first input byte
// picks a split offset and a piece size, the rest is the wire bytes of one request. The
// request is read in one piece, then in small pieces with a read time-out at the split: a
// request keeps what it read across a time-out, so both reads must give the same request,
// the same body and the same failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <strings.h>

#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/PiecesInput.h"

namespace FuzzRequestHead_ns {

constexpr size_t MaxInput = 64 * 1024;
// An inflated body may be much larger than the wire bytes; the read stops here.
constexpr int MaxBody = 1024 * 1024;

struct Outcome {
    std::string failure;
    std::string method;
    std::string uri;
    std::string path;
    std::string version;
    int headers = 0;
    std::string body;
    std::string bodyFailure;
    bool operator==(const Outcome&) const = default;
};

using KaNuvFuzz::Describe;

Outcome Read(const std::string& wire, size_t piece, size_t timeOutAt) {
    Outcome o;
    KaNuvHttp::HttpInputRequest request = KaNuvHttp::HttpInputRequestImpl::New(
        KaNuvHttp::HttpServerConnection(), KaPaxIo::InputStream_t(new KaNuvFuzz::PiecesImpl(wire, piece, timeOutAt)),
        KaPaxIo::CharArrayOutputStream_t());
    // One time-out at most: the loops end at the second round at the latest.
    bool received = false;
    for (int round = 0; round < 3 && !received; ++round) {
        try {
            request->Receive(false);
            received = true;
        } catch (const KaPaxIo::InterruptedIOException_t&) {
        } catch (const KaPaxMsg::Exception_t& e) {
            o.failure = Describe(e);
            return o;
        }
    }
    KANUV_FUZZ_CHECK(received);
    o.method = request->GetMethod().GetName();
    o.uri = request->GetURI().ToString().Std();
    o.path = request->GetNormalizedPath();
    o.version = request->GetProtocolVersion();
    o.headers = request->GetHeaderCount();
    // What routing sees is an absolute path without dot segments.
    KANUV_FUZZ_CHECK(!o.path.empty() && o.path[0] == '/');
    KANUV_FUZZ_CHECK(o.path.find("/../") == std::string::npos && !o.path.ends_with("/.."));
    KANUV_FUZZ_CHECK(strcasecmp(o.version.c_str(), "HTTP/1.1") == 0 || strcasecmp(o.version.c_str(), "HTTP/1.0") == 0);
    bool bodyRead = false;
    for (int round = 0; round < 3 && !bodyRead; ++round) {
        try {
            request->ReceiveBody(MaxBody);
            bodyRead = true;
        } catch (const KaPaxIo::InterruptedIOException_t&) {
        } catch (const KaPaxMsg::Exception_t& e) {
            o.bodyFailure = Describe(e);
            return o;
        }
    }
    KANUV_FUZZ_CHECK(bodyRead);
    char buffer[4096];
    for (int n; (n = request->Read(buffer, sizeof buffer)) >= 0;) o.body.append(buffer, static_cast<size_t>(n));
    KANUV_FUZZ_CHECK(o.body.size() <= static_cast<size_t>(MaxBody));
    return o;
}

}  // namespace FuzzRequestHead_ns

int FuzzRequestHead(const uint8_t* data, size_t size) {
    using namespace FuzzRequestHead_ns;
    if (size < 1 || size > MaxInput) return 0;
    const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = wire.empty() ? 0 : data[0] % wire.size();
    const Outcome whole = Read(wire, wire.size() + 1, static_cast<size_t>(-1));
    const Outcome pieces = Read(wire, 1 + data[0] % 5, split);
    KANUV_FUZZ_CHECK(pieces.failure == whole.failure);
    KANUV_FUZZ_CHECK(pieces == whole);
    return 0;
}
