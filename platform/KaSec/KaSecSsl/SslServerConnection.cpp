#include "KaSecSsl/SslServerConnection.h"

#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

SslServerConnection::SslServerConnection(const KaPaxIo::Connection_t& connection, const Options& options)
    : SslConnection(
          new SslConnectionImpl(connection, SslConnectionImpl::Role::Server, options, KaPaxStr::String_t(""))) {}

SslServerConnection::~SslServerConnection() = default;

}  // namespace KaSecSsl
