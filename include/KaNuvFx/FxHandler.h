// The application's say on each download and upload of a file-transfer server: asked with the
// path of the file the request works on, before the server touches it.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaNuvFx {

class FxHandler {
public:
    FxHandler();
    virtual ~FxHandler();

    // `path`: the file the request reads (`read` true) or writes; `originatorID` and
    // `authenticated`: the requester as its connection or its "SenderID" names it. Runs under the
    // server's handler mutex: permission checks of concurrent requests take turns.
    virtual bool IsAllowed(const KaPaxStr::String_t& path, bool read, const KaPaxStr::String_t& originatorID,
                           bool authenticated) = 0;
    // Called when the handler is installed on a server.
    virtual void Attach() = 0;
    // Called once when it is removed or replaced.
    virtual void Detach() = 0;
};

}  // namespace KaNuvFx
