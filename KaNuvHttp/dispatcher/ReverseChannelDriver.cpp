#include "KaNuvHttp/dispatcher/ReverseChannelDriver.h"
#include <atomic>

namespace KaNuvHttp {

namespace {

// Constant-initialised: set by a static initialiser of the reverse channels, whatever the order of
// the library's initialisers.
constinit std::atomic<const ReverseChannelDriver*> registered{nullptr};

}  // namespace

const ReverseChannelDriver* ReverseChannelDriver::Get() noexcept { return registered.load(std::memory_order_acquire); }

void ReverseChannelDriver::Register(const ReverseChannelDriver* driver) noexcept {
    registered.store(driver, std::memory_order_release);
}

}  // namespace KaNuvHttp
