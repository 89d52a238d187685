// A script of HttpTestPeer that runs the peer's side of an exchange over the accepted socket as it
// is, or over a TLS session the peer opens on it as server with a node certificate of a test PKI.
#pragma once
#include <functional>
#include <utility>
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxIo/Connection_t.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/TestPki.h"

namespace KaNuvHttpTest {

using PeerExchange = std::function<void(const KaPaxIo::Connection_t& connection)>;

inline HttpTestPeer::Script OverTlsOrNot(bool tls, const KaSecTest::TestPki::Node& node, PeerExchange exchange) {
    return [tls, node, exchange = std::move(exchange)](KaPaxNet::Socket_t& s, int) {
        if (!tls) {
            exchange(s);
            return;
        }
        KaSecSsl::SslConnection::Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        exchange(ssl);
    };
}

}  // namespace KaNuvHttpTest
