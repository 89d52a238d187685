#include "KaNuvHttp/server/RcSettingsOwner.h"
#include <atomic>

namespace KaNuvHttp {

namespace {

// Constant-initialised: set by a static initialiser of the reverse channels, whatever the order of
// the library's initialisers.
constinit std::atomic<const RcSettingsOwner*> registered{nullptr};

}  // namespace

const RcSettingsOwner* RcSettingsOwner::Get() noexcept { return registered.load(std::memory_order_acquire); }

void RcSettingsOwner::Register(const RcSettingsOwner* owner) noexcept {
    registered.store(owner, std::memory_order_release);
}

}  // namespace KaNuvHttp
