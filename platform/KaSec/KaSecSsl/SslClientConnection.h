// The client side of an SSL connection: the constructor runs the handshake over
// the given connection (under its read time-out) and verifies the server's
// certificate chain, or throws SecSslException.
#pragma once
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslClientConnection : public SslConnection {
public:
    // `peerName` is "host:port"; a DNS host name is sent as server name indication.
    // The host name is not checked against the certificate: peers are identified by
    // their core ID (GetPeerId), which callers compare with their target IDs.
    SslClientConnection(const KaPaxIo::Connection_t& connection, const KaPaxStr::String_t& peerName,
                        const Options& options = Options());
    ~SslClientConnection() override;
};

}  // namespace KaSecSsl
