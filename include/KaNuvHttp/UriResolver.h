// The resolvers a client runs on every target URI before it picks a connection: functions
// the application registers, and functions exported by plug-in libraries.
#pragma once
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

// What a resolver answers. NotResolved lets the next resolver of its kind try; the other
// two end the trial of that kind.
enum ResolverRetValue : int { Resolved = 0, ResolverFailed = 1, NotResolved = 2 };

// A resolver may rewrite the URI in place. A plug-in library exports it with C linkage
// under the method name given to the client.
using UriResolverFunction = ResolverRetValue (*)(KaPaxNet::URI_t& uri);

}  // namespace KaNuvHttp
