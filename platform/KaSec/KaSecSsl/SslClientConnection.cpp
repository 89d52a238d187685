/*
 * The client handle builds the implementation in the client role with the peer name and options,
 * and that constructor runs the whole handshake before returning.
 */
#include "KaSecSsl/SslClientConnection.h"

#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

SslClientConnection::SslClientConnection(const KaPaxIo::Connection_t& connection, const KaPaxStr::String_t& peerName,
                                         const Options& options)
    : SslConnection(new SslConnectionImpl(connection, SslConnectionImpl::Role::Client, options, peerName)) {}

SslClientConnection::~SslClientConnection() = default;

}  // namespace KaSecSsl
