// How a request body refused for want of room in memory is answered in the format of the requests a
// module above the HTTP layer reads: the RPC server registers its writer when the library loads, so
// that a SOAP call refused so gets the same fault whoever took its body into memory (a dispatcher or
// a messenger before a handler's turn, a memory-based handler's read, or the RPC server's own
// parse). Without a registered writer, or for a request it does not take, the refusal has no body.
#pragma once
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaPaxMsg/Message_t.h"

namespace KaNuvHttp {

class BodyRefusalAnswer {
public:
    // False when the request is not one it answers. Otherwise writes the refusal on `response`
    // (status and "Retry-After" set, nothing written yet) with "Connection: close", closes it and
    // returns true; `reason` is the failure the refusal ends the request with.
    virtual bool Answer(const HttpInputRequest& request, HttpOutputResponse& response,
                        const KaPaxMsg::Message_t& reason) const = 0;

    // The registered writer, null until one is registered. Registered once, while the library
    // loads, before any server can exist; it stays for the life of the process.
    static const BodyRefusalAnswer* Get() noexcept;
    static void Register(const BodyRefusalAnswer* answer) noexcept;

protected:
    // Never deleted through this interface: the one implementation is a static object.
    ~BodyRefusalAnswer() = default;
};

}  // namespace KaNuvHttp
