/*
 * Builds each handshake's watch from the transport and deadline: an empty expire action turns into
 * closing the transport, so the two-argument constructor just delegates with none.
 */
#include "KaSecSsl/SslHandshakeWatchdog.h"

#include <utility>

namespace KaSecSsl {

namespace {

// The returned lambda holds its own copy of the transport handle.
std::function<void()> CloseUnless(const KaPaxIo::Connection_t& transport, std::function<void()> expire) {
    if (expire) return expire;
    return [transport] { transport.Close(); };
}

}  // namespace

SslHandshakeWatchdog::Scope::Scope(const KaPaxIo::Connection_t& transport, Clock::time_point deadline)
    : Scope(transport, deadline, {}) {}

SslHandshakeWatchdog::Scope::Scope(const KaPaxIo::Connection_t& transport, Clock::time_point deadline,
                                   std::function<void()> expire)
    : watch_(deadline, CloseUnless(transport, std::move(expire))) {}

}  // namespace KaSecSsl
