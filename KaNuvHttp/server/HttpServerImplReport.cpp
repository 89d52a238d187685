// The server's part of the proxy connection report: its queued connect connections.
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// Section of the servers' queued connect connections (connection type 4).
constexpr int QueuedConnectType = 4;

}  // namespace

// Writes one line per registered connection to the section of type 4. It holds the registry mutex
// for the whole walk, so the registry cannot change mid-report. The unnamed bool is not used. An
// Exception_t thrown anywhere in the walk ends the report there and is traced, and the lines
// already written stay.
void HttpServerImpl::DumpQueuedConnectConnections(ConnectionTypeStreams& streams, bool) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpServerImpl::DumpQueuedConnectConnections()");
    try {
        KaPaxThread::MutexLock_t lock(registryMutex_);
        for (const auto& entry : registry_) {
            const HttpServerConnectionImpl* conn = entry.second.operator->();
            const KaPaxNet::InetAddress_t peer = conn->GetPeerAddress();
            std::string host;
            try {
                // Name lookup can throw; the numeric address is then written instead, so each
                // connection still gets its line.
                host = peer.GetHostName().Std();
            } catch (const KaPaxMsg::Exception_t&) {
                host = peer.GetHostAddress().Std();
            }
            // Two left-aligned columns, each padded to ConnectWidth: "  host:port", then "  " and
            // the connect URI, ending in a newline.
            const std::string line =
                ConnectionTypeStreams::Padded("  " + host + ":" + std::to_string(conn->GetPeerPort()),
                                              ConnectionTypeStreams::ConnectWidth, ConnectionTypeStreams::Left) +
                ConnectionTypeStreams::Padded("  " + conn->GetConnectUri().ToString().Std(),
                                              ConnectionTypeStreams::ConnectWidth, ConnectionTypeStreams::Left) +
                "\n";
            streams.WriteLine(QueuedConnectType, line);
        }
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpServerTracer, 17, "HttpServerImpl::DumpQueuedConnectConnections() Exception caught:" << e);
    }
}

}  // namespace KaNuvHttp
