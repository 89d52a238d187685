// How the application learns how its buffered requests ended. Derive and override what is needed;
// every operation does nothing by default. The application owns the handler and keeps it alive while
// it is registered; the library never deletes it (so the interface has no virtual destructor). Calls come from several
// threads at once.
#pragma once

namespace KaNuvHttp {
class HttpInputResponse;
}
namespace KaPaxNet {
class URI_t;
}

namespace KaNuvSnf {

class RequestStatus;
class SnfBufferedRequest;

class INotify {
public:
    // In RC mode, after an attempt for one target ended with a final result; `response` is empty
    // where none arrived. `rid` is 0 after a direct send.
    virtual void RequestProcessingFinished(unsigned int rid, KaNuvHttp::HttpInputResponse& response,
                                           KaPaxNet::URI_t const& target) {
        (void)rid, (void)response, (void)target;
    }
    // A request is finished for all its targets and none of them timed out, or it was removed to
    // make room under the buffer size limit.
    virtual void RequestProcessingFinished(unsigned int rid, RequestStatus& status) { (void)rid, (void)status; }
    // In RC mode, right after the next one, with the target whose delivery ended the request.
    virtual void RequestTimedOut(unsigned int rid, RequestStatus& status, SnfBufferedRequest& request,
                                 KaPaxNet::URI_t const& target) {
        (void)rid, (void)status, (void)request, (void)target;
    }
    // A request is finished and at least one of its targets timed out.
    virtual void RequestTimedOut(unsigned int rid, RequestStatus& status, SnfBufferedRequest& request) {
        (void)rid, (void)status, (void)request;
    }
};

}  // namespace KaNuvSnf
