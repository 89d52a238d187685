#include "KaNuvHttp/dispatcher/BrokerRegistration.h"
#include <atomic>

namespace KaNuvHttp {

namespace {

// Constant-initialised, so it holds before any object of the library is made.
std::atomic<const BrokerRegistration*> current{nullptr};

}  // namespace

const BrokerRegistration* BrokerRegistration::Get() noexcept { return current.load(std::memory_order_acquire); }

void BrokerRegistration::Set(const BrokerRegistration* registration) noexcept {
    current.store(registration, std::memory_order_release);
}

}  // namespace KaNuvHttp
