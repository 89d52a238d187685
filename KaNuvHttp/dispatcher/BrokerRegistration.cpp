/*
 * Keeps the registration that the broker client hands down in one process-wide slot; Get and Set
 * only forward to it.
 */
#include "KaNuvHttp/dispatcher/BrokerRegistration.h"
#include "KaNuvHttp/common/RegisteredSlot.h"

namespace KaNuvHttp {

namespace {

// constinit makes the slot constant-initialised, so it is ready before any dynamic initialisation
// runs.
constinit RegisteredSlot<BrokerRegistration> registered;

}  // namespace

const BrokerRegistration* BrokerRegistration::Get() noexcept { return registered.Get(); }

void BrokerRegistration::Set(const BrokerRegistration* registration) noexcept { registered.Set(registration); }

}  // namespace KaNuvHttp
