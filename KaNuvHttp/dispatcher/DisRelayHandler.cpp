/*
 * Keeps the relay handler's Maker in one file-local slot: RegisterMaker stores it, GetMaker reads
 * it back.
 */
#include "KaNuvHttp/DisRelayHandler.h"
#include "KaNuvHttp/common/RegisteredSlot.h"

namespace KaNuvHttp {

namespace {

// constinit initializes the slot at compile time, so it is ready before any dynamic static
// initializer runs.
constinit RegisteredSlot<DisRelayHandler::Maker> registered;

}  // namespace

const DisRelayHandler::Maker* DisRelayHandler::GetMaker() noexcept { return registered.Get(); }

void DisRelayHandler::RegisterMaker(const DisRelayHandler::Maker* maker) noexcept { registered.Set(maker); }

}  // namespace KaNuvHttp
