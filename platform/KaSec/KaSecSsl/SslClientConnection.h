// The client side of an SSL connection: the constructor runs the handshake over
// the given connection (under its read time-out) and verifies the server's
// certificate chain, or throws SecSslException.
#pragma once
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslClientConnection : public SslConnection {
public:
    // `peerName` is "host:port" ("[v6]:port" or a bare host also do) of the host the
    // TLS session is made with: the target on a direct connection and inside a proxy
    // tunnel, the proxy on the hop to a proxy reached over SSL. A DNS name is sent as
    // server name indication, and the host is checked against the certificate:
    // - trusting the system's store (no trusted-certificates file), the certificate
    //   must name it (OpenSSL's host-name check; an address literal against IP names),
    //   and a peer name without a host is refused;
    // - trusting a configured file, a certificate that carries DNS or IP subject
    //   alternative names must name it among them; one without any (a node
    //   certificate naming its core ID) passes on its chain, and callers compare the
    //   core ID (GetPeerId) with their target IDs.
    SslClientConnection(const KaPaxIo::Connection_t& connection, const KaPaxStr::String_t& peerName,
                        const Options& options = Options());
    ~SslClientConnection() override;
};

}  // namespace KaSecSsl
