/*
 * Keeps the one registered RcSettingsOwner in a constant-initialized slot, so Get and Register
 * need no dynamic initialization first.
 */
#include "KaNuvHttp/server/RcSettingsOwner.h"
#include "KaNuvHttp/common/RegisteredSlot.h"

namespace KaNuvHttp {

namespace {

constinit RegisteredSlot<RcSettingsOwner> registered;

}  // namespace

const RcSettingsOwner* RcSettingsOwner::Get() noexcept { return registered.Get(); }

void RcSettingsOwner::Register(const RcSettingsOwner* owner) noexcept { registered.Set(owner); }

}  // namespace KaNuvHttp
