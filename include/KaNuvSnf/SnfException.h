// Base of the store-and-forward exceptions: catching it catches the whole family. Never thrown itself.
#pragma once
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvSnf {
KAPAX_DECLARE_EXCEPTION(SnfException, KaPaxMsg::RuntimeException_t);
}  // namespace KaNuvSnf
