#include "KaNuvHttp/client/SocketWatch.h"

namespace KaNuvHttp {

namespace {

thread_local SocketWatch* currentWatch = nullptr;

void Cut(const KaPaxNet::Socket_t& socket) noexcept {
    try {
        if (!socket.IsNull()) socket.Interrupt();
    } catch (...) {
        // Closed already: nothing is left to wait on it.
    }
}

}  // namespace

SocketWatch::Scope::Scope(SocketWatch& watch) : watch_(watch), previous_(currentWatch) { currentWatch = &watch; }

SocketWatch::Scope::~Scope() {
    currentWatch = previous_;
    // The sockets of the scope are the engine's (or a channel's) from here on: the watch lets go.
    std::lock_guard<std::mutex> lock(watch_.mutex_);
    watch_.sockets_.clear();
}

void SocketWatch::Interrupt() noexcept {
    std::vector<KaPaxNet::Socket_t> cut;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
        cut = sockets_;
    }
    for (const KaPaxNet::Socket_t& socket : cut) Cut(socket);
}

bool SocketWatch::IsInterrupted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

void SocketWatch::Made(const KaPaxNet::Socket_t& socket) noexcept {
    SocketWatch* watch = currentWatch;
    if (!watch || socket.IsNull()) return;
    bool interrupted;
    {
        std::lock_guard<std::mutex> lock(watch->mutex_);
        interrupted = watch->interrupted_;
        if (!interrupted) {
            try {
                watch->sockets_.push_back(socket);
            } catch (...) {
                // No memory to watch it: cut it rather than leave a wait nobody can end.
                interrupted = true;
            }
        }
    }
    if (interrupted) Cut(socket);
}

}  // namespace KaNuvHttp
