// The server side of an SSL connection: the constructor runs the handshake over
// the given connection, usually a buffered one whose first bytes IsSsl has looked
// at (they are read again by the handshake), under the connection's read time-out
// and the options' handshake time limit,
// or throws SecSslException.
#pragma once
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslServerConnection : public SslConnection {
public:
    // Without an own certificate in `options` the server uses the key store of the
    // options' resource group (else the application's).
    explicit SslServerConnection(const KaPaxIo::Connection_t& connection, const Options& options = Options());
    ~SslServerConnection() override;
};

}  // namespace KaSecSsl
