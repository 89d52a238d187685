// The lines of a broker's "Locate" reply: "key=value", keys compared without regard
// to case, values taken as they stand. The engine, the broker client and the older
// broker client read them by one rule.
#pragma once
#include <string>
#include <string_view>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpInputResponse;
class HttpOutputRequest;

class LocateReply {
public:
    // Bytes of a reply read at most: a longer one is no answer, and its connection is shut rather
    // than drained (a reply without end would never be).
    static constexpr int MaxReplyBytes = 64 * 1024;

    // Applies one line (a final CR dropped) to the outputs: "Protocol", "Port" (atoi) and
    // "BindAddress" set theirs, other keys nothing. A line without '=' is ignored, or, with
    // `bareKeys`, read as a key with an empty value (a bare "Port" gives port 0).
    static void ApplyLine(std::string_view line, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                          KaPaxArray::CharArray_t& bindAddress, int& port);
    // Applies every line of `reply`.
    static void ApplyAll(std::string_view reply, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                         KaPaxArray::CharArray_t& bindAddress, int& port);
    // Reads the reply body into `reply`; false when it goes on past MaxReplyBytes: the connection of
    // `request` is then shut.
    static bool ReadBounded(HttpInputResponse& response, const HttpOutputRequest& request, std::string& reply);
    // Ends a broker's answer whose body is not wanted (Register, DeRegister, a Locate answered with
    // another status than 200): reads it away up to MaxReplyBytes and closes it, or past them shuts
    // its connection. Failures are ignored.
    static void EndUnwanted(HttpInputResponse& response) noexcept;
    // Sends "Locate" to `url` on the process-wide client (no body, the connection closed after it),
    // reads the answer with the request's ReceiveResponse(statusOnly, allowLocate) and applies a 200
    // reply's lines. No answer, a failure of the exchange, another status or a reply past the cap set
    // protocol "" and port -1 and leave the bind address; false then. A failure while reading the
    // reply body reaches the caller. `sentTo`, when given, receives the request's URI.
    static bool Exchange(const std::string& url, bool statusOnly, bool allowLocate, bool bareKeys,
                         KaPaxArray::CharArray_t& protocol, KaPaxArray::CharArray_t& bindAddress, int& port,
                         KaPaxNet::URI_t* sentTo = nullptr);
};

}  // namespace KaNuvHttp
