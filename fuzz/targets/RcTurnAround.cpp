// Fuzz target for the reader of a reverse channel's turn-around. The first input byte picks a
// piece size, the rest is what the node sent. It is read in one piece and in small pieces through
// the stream reader, and fed to the byte reader: all must agree, the stream reader must never take
// a byte past the 38, and only the exact 38 bytes may pass.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KaNuvHttp/message/RcTurnAround.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/PiecesInput.h"

namespace FuzzRcTurnAround_ns {

constexpr size_t MaxInput = 4096;
const std::string Turn = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Counts what the reader took off the stream.
class CountingImpl : public KaNuvFuzz::PiecesImpl {
public:
    CountingImpl(std::string bytes, size_t piece) : KaNuvFuzz::PiecesImpl(std::move(bytes), piece) {}
    int Read(char* buffer, int length) override {
        const int n = KaNuvFuzz::PiecesImpl::Read(buffer, length);
        if (n > 0) taken += static_cast<size_t>(n);
        return n;
    }
    size_t taken = 0;
};

// The failure's text, or "" when the turn-around passed.
std::string Read(const std::string& wire, size_t piece, size_t& taken) {
    auto* counting = new CountingImpl(wire, piece);
    KaPaxIo::InputStream_t input(counting);
    std::string failure;
    try {
        KaNuvHttp::RcTurnAround::Read(input);
    } catch (const KaPaxMsg::Exception_t& e) {
        failure = KaNuvFuzz::Describe(e);
    }
    taken = counting->taken;
    return failure;
}

}  // namespace FuzzRcTurnAround_ns

int FuzzRcTurnAround(const uint8_t* data, size_t size) {
    using namespace FuzzRcTurnAround_ns;
    if (size < 1 || size > MaxInput) return 0;
    const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t wholeTaken = 0;
    size_t piecesTaken = 0;
    const std::string whole = Read(wire, wire.size() + 1, wholeTaken);
    const std::string pieces = Read(wire, 1 + data[0] % 7, piecesTaken);
    KANUV_FUZZ_CHECK(whole == pieces);
    KANUV_FUZZ_CHECK(wholeTaken <= Turn.size() && piecesTaken <= Turn.size());
    const bool exact = wire.compare(0, Turn.size(), Turn) == 0;
    KANUV_FUZZ_CHECK(whole.empty() == exact);
    if (exact) KANUV_FUZZ_CHECK(wholeTaken == Turn.size() && piecesTaken == Turn.size());
    // The byte reader, fed in pieces, stops where the stream reader decided.
    KaNuvHttp::RcTurnAround reader;
    size_t used = 0;
    const size_t piece = 1 + data[0] % 5;
    while (reader.GetState() == KaNuvHttp::RcTurnAround::State::Reading && used < wire.size()) {
        const size_t n = std::min(piece, wire.size() - used);
        const int took = reader.Feed(wire.data() + used, static_cast<int>(n));
        KANUV_FUZZ_CHECK(took >= 0 && static_cast<size_t>(took) <= n);
        used += static_cast<size_t>(took);
        if (static_cast<size_t>(took) < n) break;
    }
    KANUV_FUZZ_CHECK(used <= Turn.size());
    KANUV_FUZZ_CHECK((reader.GetState() == KaNuvHttp::RcTurnAround::State::Complete) == exact);
    if (reader.GetState() == KaNuvHttp::RcTurnAround::State::Refused)
        KANUV_FUZZ_CHECK(wire.compare(0, static_cast<size_t>(reader.GetMatched()), Turn, 0,
                                      static_cast<size_t>(reader.GetMatched())) == 0 &&
                         wire[static_cast<size_t>(reader.GetMatched())] !=
                             Turn[static_cast<size_t>(reader.GetMatched())]);
    return 0;
}
