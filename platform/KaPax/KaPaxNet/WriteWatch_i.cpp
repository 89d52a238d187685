#include "KaPaxNet/WriteWatch_i.h"

namespace KaPaxNet {

namespace {

// One watched socket per thread at a time: a write is one thread's, and nested scopes restore.
thread_local const SocketImpl_t* watchedSocket = nullptr;
thread_local WriteWatch_i* currentWatch = nullptr;

}  // namespace

WriteWatch_i::Scope_t::Scope_t(const SocketImpl_t* socket, WriteWatch_i& watch) noexcept
    : previousSocket_(watchedSocket), previousWatch_(currentWatch) {
    watchedSocket = socket;
    currentWatch = &watch;
}

WriteWatch_i::Scope_t::~Scope_t() {
    watchedSocket = previousSocket_;
    currentWatch = previousWatch_;
}

WriteWatch_i* WriteWatch_i::Of(const SocketImpl_t* socket) noexcept {
    return socket && socket == watchedSocket ? currentWatch : nullptr;
}

}  // namespace KaPaxNet
