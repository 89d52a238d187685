/*
 * Wraps one accepted server connection in a handle; every method forwards, with its own name,
 * through NUV_IMPL to the HttpServerConnectionImpl the handle holds.
 */
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"

namespace KaNuvHttp {

HttpServerConnection::HttpServerConnection(HttpServerConnectionImpl* implementation) : Object(implementation) {}

HttpServerConnection::~HttpServerConnection() = default;

HttpServerConnectionImpl* HttpServerConnection::operator->() const noexcept {
    return static_cast<HttpServerConnectionImpl*>(impl);
}

const HttpServer& HttpServerConnection::GetServer() const {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::GetServer()")->GetServer();
}

// cbMode is fixed to false, so after the request head is read the impl also checks the Host
// header, the credentials provider and any Expect value, and with memoryBased true it reads the
// whole body before returning.
HttpInputRequest HttpServerConnection::ReceiveRequest(bool memoryBased) {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::ReceiveRequest()")
        ->ReceiveRequest(memoryBased, false);
}

// The server's connection count is lowered once only, however often this is called; a connection
// in reverse-channel mode stays open here.
void HttpServerConnection::Close() {
    NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::Close()")->Close();
}

int HttpServerConnection::GetPeerPort() const {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::GetPeerPort()")->GetPeerPort();
}

// An address set through SetPeerAddress takes precedence; while that override is empty, the
// socket's own address is returned.
KaPaxNet::InetAddress_t HttpServerConnection::GetPeerAddress() {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::GetPeerAddress()")->GetPeerAddress();
}

KaPaxNet::InetAddress_t HttpServerConnection::GetBindAddress() {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::GetBindAddress()")->GetBindAddress();
}

bool HttpServerConnection::Authenticated() const {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::Authenticated()")->Authenticated();
}

KaPaxArray::CharArray_t HttpServerConnection::GetClientAppName() {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::GetClientAppName()")
        ->GetClientAppName();
}

void HttpServerConnection::SetClientAppName(const KaPaxArray::CharArray_t& name) const {
    NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::SetClientAppName()")->SetClientAppName(name);
}

bool HttpServerConnection::IsLocal() const {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::IsLocal()")->IsLocal();
}

const char* HttpServerConnection::GetOriginatorID() const {
    return NUV_IMPL(HttpServerConnectionImpl, HttpServer, "HttpServerConnection::GetOriginatorID()")->GetOriginatorID();
}

}  // namespace KaNuvHttp
