/*
 * Holds the process-wide BodyRefusalAnswer writer in a constinit slot, constant-initialized before
 * any dynamic initialization can register into it.
 */
#include "KaNuvHttp/server/BodyRefusalAnswer.h"
#include "KaNuvHttp/common/RegisteredSlot.h"

namespace KaNuvHttp {

namespace {

constinit RegisteredSlot<BodyRefusalAnswer> registered;

}  // namespace

const BodyRefusalAnswer* BodyRefusalAnswer::Get() noexcept { return registered.Get(); }

void BodyRefusalAnswer::Register(const BodyRefusalAnswer* answer) noexcept { registered.Set(answer); }

}  // namespace KaNuvHttp
