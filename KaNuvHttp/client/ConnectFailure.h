// Gives the platform's failures to reach a peer (refused, timed out, no route, an unknown host, a local
// address that cannot be bound) the numbers of the library's catalog. The platform words them without a
// number; a user looks a failure up by its number (docs/errors.md), and these are the first failures
// most users meet.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

class ConnectFailure {
public:
    // Puts the numbered message in place of each platform message of `e` that is one of those failures,
    // with the same text and parameters; the exception keeps its class, so a rethrow (`throw;`) reaches
    // the catchers of the platform's classes as before. Other messages stay as they are.
    static void Number(KaPaxMsg::Exception_t& e);
};

}  // namespace KaNuvHttp
