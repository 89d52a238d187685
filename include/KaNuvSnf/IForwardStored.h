// A forwarder that can send a stored body read beforehand: the queue workers read the next
// order's body while the reply to the current one is awaited. A worker asks its forwarder for
// this interface and, for a forwarder without it, sends through the file slots of IForward.
#pragma once
#include <functional>
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class IForwardStored {
public:
    // A stored body as IForward's first (`keepResponse`) or third Forward sends it, with the same
    // results, where `body` (`length` bytes; null to read the file here) holds the file's plain
    // bytes read beforehand, and `whileWaiting` runs once the request has gone out whole, while
    // its reply is awaited; it must not throw. A body given may leave with the request's head
    // where nothing is awaited between them; the results are the same, and a reply handed back is
    // read from the connection as the file's is (never read into memory first).
    virtual int ForwardStored(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                              const KaPaxStr::String_t& filename, const char* body, int length, bool keepConnection,
                              const SnfOutputRequest::Options& options, KaNuvHttp::HttpInputResponse& response,
                              bool keepResponse, const std::function<void()>& whileWaiting) = 0;

protected:
    ~IForwardStored() = default;
};

}  // namespace KaNuvSnf
