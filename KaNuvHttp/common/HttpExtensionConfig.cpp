/*
 * Builds a namespace name from a prefix, the component ID and the application name, then opens it
 * in the given group; otherwise it gives a null configuration.
 */
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include <string>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvHttp {

namespace {
bool Extend(std::string& ns, const KaPaxStr::String_t& part) {
    if (part.IsNull() || part.IsEmpty()) return false;
    ns += '.';
    ns += part.Std();
    return true;
}
}  // namespace

KaPaxConfig::Configuration_t HttpExtensionConfig::Open(const KaPaxStr::String_t& group, const char* prefix) {
    std::string name = prefix;
    bool extended = Extend(name, KaPaxRuntime::App_t::GetComponentId());
    // Extend is called first so that it runs even when the component ID already extended the name.
    // With prefix "p", ID "c" and name "a" the namespace is "p.c.a".
    extended = Extend(name, KaPaxRuntime::App_t::GetName()) || extended;
    if (!extended) return KaPaxConfig::Configuration_t(nullptr);
    try {
        return KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t(name), group).Open();
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        // An application name that cannot name a namespace has no extension level.
        return KaPaxConfig::Configuration_t(nullptr);
    }
}

}  // namespace KaNuvHttp
