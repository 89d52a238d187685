// The turn-around of a reverse channel: after the proxy accepted its "RCCOMM", the node writes
// exactly these 38 bytes, a bodiless 200 answer to a request that was never sent, and from then
// on serves the connection. The proxy reads them as that answer and requires them byte for byte:
// anything else (another status, another field, bytes missing) refuses the channel, and the
// reader never takes a byte past them, so the node's first answer stays for its request.
#pragma once
#include <string_view>
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class RcTurnAround {
public:
    static constexpr std::string_view StatusLine = "HTTP/1.1 200 OK\r\n";
    static constexpr std::string_view Fields = "Content-Length: 0\r\n\r\n";
    static constexpr int Length = 38;

    enum class State { Reading, Complete, Refused };

    // Takes bytes as they come; returns how many it used: never one past the turn-around, nor
    // past the first byte that differs (which it counts as used).
    int Feed(const char* data, int length);
    State GetState() const noexcept { return state_; }
    // Bytes that matched so far.
    int GetMatched() const noexcept { return matched_; }

    // Reads the turn-around off the stream, never more than its 38 bytes. Throws ProtocolException when the bytes
    // differ or the stream ends before them; a read time-out passes as the stream throws it.
    static void Read(KaPaxIo::InputStream_t& input);
    // Writes the turn-around for a status of 200 (`ok`), otherwise only its fields, and flushes.
    static void Write(KaPaxIo::OutputStream_t& output, bool ok);

private:
    State state_ = State::Reading;
    int matched_ = 0;
};

}  // namespace KaNuvHttp
