#include "KaNuvHttp/message/RcTurnAround.h"
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/ProtocolException.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

constexpr char Expected[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
static_assert(sizeof Expected - 1 == RcTurnAround::Length);
static_assert(RcTurnAround::StatusLine.size() + RcTurnAround::Fields.size() == RcTurnAround::Length);

}  // namespace

int RcTurnAround::Feed(const char* data, int length) {
    int used = 0;
    while (state_ == State::Reading && used < length) {
        const char c = data[used++];
        if (c != Expected[matched_]) {
            state_ = State::Refused;
            break;
        }
        if (++matched_ == Length) state_ = State::Complete;
    }
    return used;
}

void RcTurnAround::Read(KaPaxIo::InputStream_t& input) {
    RcTurnAround reader;
    char buffer[Length];
    while (reader.GetState() == State::Reading) {
        // Never more than the rest: what follows the turn-around is the node's first answer.
        const int n = input.Read(buffer, Length - reader.GetMatched());
        if (n < 0)
            NUV_THROW(ProtocolException, Rc, Messages::Error(Messages::RcTurnAroundEnded) << reader.GetMatched());
        reader.Feed(buffer, n);
    }
    if (reader.GetState() == State::Refused)
        NUV_THROW(ProtocolException, Rc, Messages::Error(Messages::RcTurnAroundDiffers) << reader.GetMatched() + 1);
}

void RcTurnAround::Write(KaPaxIo::OutputStream_t& output, bool ok) {
    // One write: on a TLS connection each write is a record of its own and a segment of its own.
    char bytes[Length];
    const std::string_view line = ok ? StatusLine : std::string_view();
    line.copy(bytes, line.size());
    Fields.copy(bytes + line.size(), Fields.size());
    output.Write(bytes, static_cast<int>(line.size() + Fields.size()));
    output.Flush();
}

}  // namespace KaNuvHttp
