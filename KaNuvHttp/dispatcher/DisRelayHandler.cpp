#include "KaNuvHttp/DisRelayHandler.h"
#include <atomic>

namespace KaNuvHttp {

namespace {

// Constant-initialised: set by a static initialiser of the reverse channels, whatever the order of
// the library's initialisers.
constinit std::atomic<const DisRelayHandler::Maker*> registered{nullptr};

}  // namespace

const DisRelayHandler::Maker* DisRelayHandler::GetMaker() noexcept {
    return registered.load(std::memory_order_acquire);
}

void DisRelayHandler::RegisterMaker(const Maker* maker) noexcept { registered.store(maker, std::memory_order_release); }

}  // namespace KaNuvHttp
