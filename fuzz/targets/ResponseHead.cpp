// Fuzz target for the client's reading of a response: the status line, the header block and
// the body framing the head chooses (length, chunks, up to the end of the connection;
// inflation). The first input byte picks a piece size, the rest is the wire bytes of one
// response. It is read in one piece and in small pieces: both reads must give the same
// status, the same body and the same failure. The small pieces are read once more with the
// head bounded as a whole (by a bound that never runs out): that must change nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <strings.h>

#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/PiecesInput.h"

namespace FuzzResponseHead_ns {

constexpr size_t MaxInput = 64 * 1024;
// An inflated body may be much larger than the wire bytes; the read stops here.
constexpr size_t MaxBody = 1024 * 1024;

struct Outcome {
    std::string failure;
    std::string version;
    std::string code;
    std::string message;
    int headers = 0;
    std::string body;
    std::string bodyFailure;
    bool operator==(const Outcome&) const = default;
};

using KaNuvFuzz::Describe;

// A bound on the head that is never reached.
class Unbounded : public KaNuvHttp::HttpInputResponseImpl::HeadWait {
public:
    void BeforeWait() override {}
};

Outcome Read(const std::string& wire, size_t piece, bool bounded = false) {
    Outcome o;
    KaNuvHttp::HttpInputResponse response = KaNuvHttp::HttpInputResponseImpl::New(
        KaPaxIo::InputStream_t(new KaNuvFuzz::PiecesImpl(wire, piece)), 1000, false);
    Unbounded wait;
    try {
        response->Receive(false, bounded ? &wait : nullptr);
    } catch (const KaPaxMsg::Exception_t& e) {
        o.failure = Describe(e);
        return o;
    }
    o.version = response->GetProtocolVersion();
    o.code = response->GetStatus().GetCode();
    o.message = response->GetStatusMessage();
    o.headers = response->GetHeaderCount();
    KANUV_FUZZ_CHECK(o.version == "HTTP/1.1" || o.version == "HTTP/1.0");
    KANUV_FUZZ_CHECK(o.code.size() == 3 && o.code.find_first_not_of("0123456789") == std::string::npos);
    KANUV_FUZZ_CHECK(o.code[0] != '0');
    try {
        response->SetRequest(KaNuvHttp::HttpOutputRequest(), false);
        char buffer[4096];
        // Every read takes at least one wire byte or ends the body; an inflated body is bounded.
        for (int n; o.body.size() <= MaxBody && (n = response->Read(buffer, sizeof buffer)) >= 0;)
            o.body.append(buffer, static_cast<size_t>(n));
    } catch (const KaPaxMsg::Exception_t& e) {
        o.bodyFailure = Describe(e);
    }
    const int code = std::stoi(o.code);
    // These answers have no body, whatever their fields say ("100 Continue" is read past by
    // the request, which reads the real answer after it).
    if ((code > 100 && code < 200) || code == 204 || code == 304) KANUV_FUZZ_CHECK(o.body.empty());
    return o;
}

}  // namespace FuzzResponseHead_ns

int FuzzResponseHead(const uint8_t* data, size_t size) {
    using namespace FuzzResponseHead_ns;
    if (size < 1 || size > MaxInput) return 0;
    const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = Read(wire, wire.size() + 1);
    const Outcome pieces = Read(wire, 1 + data[0] % 7);
    KANUV_FUZZ_CHECK(Read(wire, 1 + data[0] % 7, true) == pieces);
    KANUV_FUZZ_CHECK(pieces.failure == whole.failure);
    KANUV_FUZZ_CHECK(pieces.bodyFailure == whole.bodyFailure);
    if (!whole.bodyFailure.empty()) {
        // A body that fails gives what came before the failure, and smaller reads may get
        // further first (an inflated body's check sum comes at its end): one is the start of
        // the other.
        const std::string& shorter = pieces.body.size() < whole.body.size() ? pieces.body : whole.body;
        const std::string& longer = pieces.body.size() < whole.body.size() ? whole.body : pieces.body;
        KANUV_FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0);
        Outcome a = whole, b = pieces;
        a.body.clear();
        b.body.clear();
        KANUV_FUZZ_CHECK(a == b);
    } else {
        KANUV_FUZZ_CHECK(pieces == whole);
    }
    return 0;
}
