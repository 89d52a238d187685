// The engine's own view of the client engine: its public class and the pieces the library's
// sources reach through it (configuration, authentication cache, resolvers, reverse-connection
// pool).
#pragma once
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/client/ClientConfig.h"
#include "KaNuvHttp/client/HttpAuthCache.h"
#include "KaNuvHttp/client/HttpReverseConnectionPool.h"
#include "KaNuvHttp/client/UriResolvers.h"

namespace KaNuvHttp {

// Closes the idle connections of the process-wide client when there is one, and never makes one:
// a server that ran out of descriptors calls it, and a new client would want descriptors (and a
// configuration watcher) of its own.
void CloseGlobalClientUnusedConnections() noexcept;

}  // namespace KaNuvHttp
