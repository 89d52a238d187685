// Handle on the server side of one TCP connection: SSL or plain HTTP on the same
// port, the peer's core ID, and one request after the other. Copies share it.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/InetAddress_t.h"

namespace KaNuvHttp {

class HttpServer;
class HttpServerConnectionImpl;
class HttpInputRequest;

class HttpServerConnection : public KaNuvCore::Object {
public:
    HttpServerConnection() = default;
    explicit HttpServerConnection(HttpServerConnectionImpl* implementation);
    ~HttpServerConnection() override;

    const HttpServer& GetServer() const;
    // The next request; sets the connection up (SSL detection, handshake, peer checks)
    // on first use. With `memoryBased` the body is read into memory first.
    HttpInputRequest ReceiveRequest(bool memoryBased);
    void Close();
    int GetPeerPort() const;
    KaPaxNet::InetAddress_t GetPeerAddress();
    KaPaxNet::InetAddress_t GetBindAddress();
    bool Authenticated() const;
    KaPaxArray::CharArray_t GetClientAppName();
    void SetClientAppName(const KaPaxArray::CharArray_t& name) const;
    bool IsLocal() const;
    // The peer's core ID from its verified certificate; empty on plain connections.
    const char* GetOriginatorID() const;

    // Unchecked: null for an empty handle.
    HttpServerConnectionImpl* operator->() const noexcept;
};

}  // namespace KaNuvHttp
