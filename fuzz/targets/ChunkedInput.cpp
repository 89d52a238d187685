// Fuzz target for the chunked body decoder. The input is the wire bytes of a
// body. It is decoded in one piece, then again split at a position taken from
// the input with a read time-out in between: the decoder keeps its state across
// a time-out, so both runs must give the same bytes and the same outcome.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaPaxIo/IOException_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/PiecesInput.h"

namespace FuzzChunkedInput_ns {

using KaNuvFuzz::PiecesImpl;

struct Outcome {
    std::string body;
    std::string error;
};

Outcome Decode(const std::string& wire, size_t piece, size_t timeOutAt, int bufferSize) {
    Outcome o;
    KaNuvHttp::ChunkedInputStream in(KaPaxIo::InputStream_t(new PiecesImpl(wire, piece, timeOutAt)));
    std::string buf(static_cast<size_t>(bufferSize), '\0');
    // Every Read consumes at least one wire byte or ends the body, so this bounds the loop.
    for (size_t rounds = 0; rounds <= wire.size() + 4; ++rounds) {
        try {
            int n = in.Read(buf.data(), bufferSize);
            if (n < 0) return o;
            KANUV_FUZZ_CHECK(n <= bufferSize);
            o.body.append(buf.data(), static_cast<size_t>(n));
        } catch (const KaPaxIo::InterruptedIOException_t&) {
        } catch (const KaPaxIo::EOFException_t& e) {
            o.error = e.GetMessageList().Get(0).GetText().Std();
            KANUV_FUZZ_CHECK(in.Read(buf.data(), bufferSize) == -1);
            return o;
        }
    }
    KANUV_FUZZ_CHECK(!"the decoder did not finish");
    return o;
}

}  // namespace FuzzChunkedInput_ns

int FuzzChunkedInput(const uint8_t* data, size_t size) {
    using namespace FuzzChunkedInput_ns;
    if (size < 2 || size > 64 * 1024) return 0;
    const size_t split = data[0] % size;
    const int bufferSize = 1 + data[1] % 64;
    const std::string wire(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Outcome whole = Decode(wire, wire.size() + 1, static_cast<size_t>(-1), 4096);
    KANUV_FUZZ_CHECK(whole.body.size() <= wire.size());
    const Outcome pieces = Decode(wire, 1 + data[1] % 7, split, bufferSize);
    KANUV_FUZZ_CHECK(pieces.body == whole.body);
    KANUV_FUZZ_CHECK(pieces.error == whole.error);
    return 0;
}
