// A request handler the dispatcher calls for the requests under the path prefix it registers.
// The application owns every handler: the dispatcher never deletes one.
#pragma once
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpInputRequest;

class URIHandler {
public:
    virtual ~URIHandler() = default;

    // Handles one request and answers it through the request. `uri` is the request URI made
    // relative to the handler's prefix (unchanged in CB mode).
    virtual void Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) = 0;
    // The path prefix; read at Register and Deregister, so it must not change in between.
    virtual const char* GetURI() = 0;
    // False: the dispatcher gives the handler a lock of its own, so Process never runs twice at once.
    virtual bool GetThreadAwareFlag() const { return false; }
    // True: the whole request body is read into memory before Process.
    virtual bool GetMemoryBasedFlag() const { return true; }
    virtual void Attach() {}
    virtual void Detach() {}
};

}  // namespace KaNuvHttp
