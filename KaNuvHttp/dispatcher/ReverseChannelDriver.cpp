/*
 * Keeps the process-wide reverse-channel driver: Register stores the pointer in one slot and Get
 * returns it.
 */
#include "KaNuvHttp/dispatcher/ReverseChannelDriver.h"
#include "KaNuvHttp/common/RegisteredSlot.h"

namespace KaNuvHttp {

namespace {

// constinit makes the slot ready before any dynamic initializer runs, so a Register during another
// file's static setup finds it.
constinit RegisteredSlot<ReverseChannelDriver> registered;

}  // namespace

const ReverseChannelDriver* ReverseChannelDriver::Get() noexcept { return registered.Get(); }

void ReverseChannelDriver::Register(const ReverseChannelDriver* driver) noexcept { registered.Set(driver); }

}  // namespace KaNuvHttp
