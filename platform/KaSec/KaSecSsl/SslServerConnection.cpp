/*
 * Wraps a new server-role SslConnectionImpl, with an empty host string, in an SslConnection; the
 * stepwise constructor also passes the time-limit action, and ContinueHandshake forwards to the
 * implementation.
 */
#include "KaSecSsl/SslServerConnection.h"

#include <utility>
#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

SslServerConnection::SslServerConnection(const KaPaxIo::Connection_t& connection, const Options& options)
    : SslConnection(
          new SslConnectionImpl(connection, SslConnectionImpl::Role::Server, options, KaPaxStr::String_t(""))) {}

// The time-limit action moves into the implementation's Stepwise marker, whose handshake
// ContinueHandshake then drives.
SslServerConnection::SslServerConnection(const KaPaxIo::Connection_t& connection, const Options& options, Stepwise,
                                         std::function<void()> onTimeLimit)
    : SslConnection(new SslConnectionImpl(connection, SslConnectionImpl::Role::Server, options, KaPaxStr::String_t(""),
                                          SslConnectionImpl::Stepwise{std::move(onTimeLimit)})) {}

SslServerConnection::~SslServerConnection() = default;

void SslServerConnection::ContinueHandshake() const { Ssl()->ContinueHandshake(); }

}  // namespace KaSecSsl
