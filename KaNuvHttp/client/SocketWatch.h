// The sockets one thread opens through the client engine while a call of it may wait on a peer for
// long (a reverse-channel handshake with a proxy that accepts and then says nothing), so that
// another thread can cut them: a connect, TLS handshake, read or write on them then fails at once.
// A socket is watched only while the scope that opened it lives; the watch holds it no longer.
#pragma once
#include <mutex>
#include <vector>
#include "KaPaxNet/Socket_t.h"

namespace KaNuvHttp {

class SocketWatch {
public:
    SocketWatch() = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // While it lives, the sockets that the engine makes on the constructing thread are watched by
    // `watch`; the thread's previous scope (if any) comes back after it.
    class Scope {
    public:
        explicit Scope(SocketWatch& watch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        SocketWatch& watch_;
        SocketWatch* previous_;
    };

    // Cuts every socket watched now, and from now on every socket made under a scope of this watch
    // as soon as it is made. Any thread; never throws.
    void Interrupt() noexcept;
    bool IsInterrupted() const;

    // Where the engine makes a socket, before it connects: watched when the calling thread is in a
    // scope (and cut at once when that scope's watch is interrupted). Never throws.
    static void Made(const KaPaxNet::Socket_t& socket) noexcept;

private:
    mutable std::mutex mutex_;
    std::vector<KaPaxNet::Socket_t> sockets_;
    bool interrupted_ = false;
};

}  // namespace KaNuvHttp
