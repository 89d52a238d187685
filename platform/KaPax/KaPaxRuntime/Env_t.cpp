/*
 * Reads environment variables through getenv, returning String_t::Null for unset names so that
 * unset stays distinct from set to empty.
 */
#include "KaPaxRuntime/Env_t.h"
#include <cstdlib>

namespace KaPaxRuntime {

KaPaxStr::String_t Env_t::Get(const char* name) {
    // A null or empty name gives Null without a lookup.
    if (name == nullptr || *name == '\0') return KaPaxStr::String_t::Null;
    const char* value = std::getenv(name);
    return value ? KaPaxStr::String_t(value) : KaPaxStr::String_t::Null;
}

KaPaxStr::String_t Env_t::Get(const KaPaxStr::String_t& name) {
    return name.IsNull() ? KaPaxStr::String_t::Null : Get(name.c_str());
}

}  // namespace KaPaxRuntime
