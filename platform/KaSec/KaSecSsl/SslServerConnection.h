// The server side of an SSL connection: the constructor runs the handshake over
// the given connection, usually a buffered one whose first bytes IsSsl has looked
// at (they are read again by the handshake), under the connection's read time-out
// and the options' handshake time limit,
// or throws SecSslException. A server that serves many connections on a few threads
// runs the handshake in steps instead, one per activity of the connection, so that a
// client that stops sending holds no thread.
#pragma once
#include <functional>
#include "KaSecSsl/SslConnection.h"

namespace KaSecSsl {

class SslServerConnection : public SslConnection {
public:
    // Without an own certificate in `options` the server uses the key store of the
    // options' resource group (else the application's).
    explicit SslServerConnection(const KaPaxIo::Connection_t& connection, const Options& options = Options());

    // Marks the constructor whose handshake runs in ContinueHandshake.
    struct Stepwise {};
    // Sets the server side up without reading anything; the options' time limit counts from
    // here. When it passes before the handshake has ended, the watchdog's thread runs
    // `onTimeLimit`, which must make whoever serves the connection call ContinueHandshake
    // again (a socket set's server interrupts the socket, so the set serves it) and must not
    // wait for that; empty, the underlying connection is closed instead.
    SslServerConnection(const KaPaxIo::Connection_t& connection, const Options& options, Stepwise,
                        std::function<void()> onTimeLimit = {});
    // Moves the handshake on with the bytes the underlying connection already holds and never
    // waits for the client: returns once the handshake has ended (at once when it had).
    // Throws KaPaxIo::InterruptedIOException_t, as a read time-out would, while it waits for
    // more bytes of the client (call again at the next activity of the connection), and
    // SecSslException when it failed or its time limit passed: the underlying connection
    // is closed then. Reads and writes before the end of the handshake throw IOException_t.
    void ContinueHandshake() const;
    ~SslServerConnection() override;
};

}  // namespace KaSecSsl
