// The communication broker client: registration of a server's base paths with
// the broker of its own host, locating a path through the broker of any host,
// and pinging a server or a broker.
#pragma once
#include "KaNuvCb/CBOptions.h"
#include "KaNuvHttp/CBPort.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {
class HttpServer;
}  // namespace KaNuvHttp

namespace KaNuvCb {

// Bytes of a Locate reply read at most; past them the connection is shut and the path counts as unknown.
constexpr int MaxLocateReplyBytes = 64 * 1024;
// Longest reflect body PingServer sends.
constexpr int MaxPingReflectBytes = 524288;
// Bytes of a ping reply read at most; past them the answer counts as a mismatch (9) and the connection is shut.
constexpr int MaxPingReplyBytes = 1024 * 1024;
// Size of each read of a ping reply.
constexpr int PingReadPieceBytes = 256;

// The outcome of PingServer.
enum ServiceStatus : int {
    ServiceOk = 0,
    ServiceFailed = 1,
    ConnectionRefused = 2,
    ServiceUnknown = 3,
    CbUnavailable = 4,
    ProxyUnavailable = 5,
    UnknownHost = 6,
    NoRouteToHost = 7,
    ConnectFailed = 8,
    EchoMismatch = 9,
    NoResponse = 10,
    SecurityFailure = 11,
};

// Registers `basePath` (a '/' put in front when missing) for the server on `port`
// with the local broker through a registration file and its checksum. True when the
// broker accepted it or a "CB Client register thread" retries it; false when no file
// could be prepared or no thread started. A failure writing the file throws
// KaPaxMsg::Exception_t.
bool Register(const KaPaxArray::CharArray_t& basePath, int port, const KaPaxArray::CharArray_t& protocol,
              const KaPaxArray::CharArray_t& bindAddress, const CBOptions& options);
bool Register(const KaPaxArray::CharArray_t& basePath, const KaNuvHttp::HttpServer& server, const CBOptions& options);
bool Register(const KaPaxArray::CharArray_t& basePath, const KaNuvHttp::HttpServer& server);
// Ends this process's retry of `basePath`, then deregisters the path with the local
// broker under the protocol and port the broker located. True when nothing was
// registered or the broker answered 200. A failure while writing or sending throws
// KaPaxMsg::RuntimeException_t.
bool Deregister(const KaPaxArray::CharArray_t& basePath);

// Asks the broker of `host` (a name, or a URL prefix "http://" or "https://" with it)
// where `basePath` is served. Port -1 and empty texts when the broker knows no such
// path. No answer throws KaNuvHttp::NUVCBUnavailableException (126); failures of the
// HTTP client reach the caller.
void LocateServer(const char* host, const KaPaxArray::CharArray_t& basePath, KaPaxArray::CharArray_t& protocol,
                  KaPaxArray::CharArray_t& bindAddress, int& port);

// Pings the server of `uri` (its ping page when the URI names a port other than the
// broker's, else the URI itself through the broker) with `reflect` as the body to echo.
// Fills the responder's sender ID, version and two words of its "server" header, its
// connection count and the time taken.
ServiceStatus PingServer(const KaPaxNet::URI_t& uri, KaPaxArray::CharArray_t& senderId,
                         KaPaxArray::CharArray_t& serverVersion, KaPaxArray::CharArray_t& serverInfo1,
                         KaPaxArray::CharArray_t& serverInfo2, KaPaxArray::CharArray_t& reflect, int& connectionCount,
                         int& elapsedMs);
ServiceStatus PingServer(const KaPaxNet::URI_t& uri);

}  // namespace KaNuvCb
