// Ends handshakes that outlive their time limit: a handshake blocked in a read of a
// connection without a read time-out would otherwise wait for ever. At the deadline
// the watchdog closes the underlying connection, which wakes the blocked read or
// write at once; a handshake that runs in steps, waiting between them with no thread
// inside, is woken by its own action instead. The process's one watchdog thread
// (KaPaxThread::Watchdog_t) serves every handshake.
#pragma once
#include <chrono>
#include <functional>
#include "KaPaxIo/Connection_t.h"
#include "KaPaxThread/Watchdog_t.h"

namespace KaSecSsl {

class SslHandshakeWatchdog {
public:
    using Clock = KaPaxThread::Watchdog_t::Clock;

    // Watches one handshake from construction to destruction.
    class Scope {
    public:
        Scope(const KaPaxIo::Connection_t& transport, Clock::time_point deadline);
        // At the deadline the watchdog's thread runs `expire` (when not empty) instead of
        // closing the connection; it must not wait for the handshake.
        Scope(const KaPaxIo::Connection_t& transport, Clock::time_point deadline, std::function<void()> expire);
        // Waits for a close that is running at this moment, so the connection is never
        // touched after the handshake has left.
        ~Scope() = default;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // True once the deadline closed the connection.
        bool Fired() const noexcept { return watch_.Fired(); }

    private:
        KaPaxThread::Watchdog_t::Scope watch_;
    };
};

}  // namespace KaSecSsl
