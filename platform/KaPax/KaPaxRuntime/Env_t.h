// Read access to the process environment.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaPaxRuntime {

class Env_t {
public:
    // String_t::Null when the variable is unset (or name is null), "" when it is set to the empty text.
    static KaPaxStr::String_t Get(const char* name);
    static KaPaxStr::String_t Get(const KaPaxStr::String_t& name);
};

}  // namespace KaPaxRuntime
