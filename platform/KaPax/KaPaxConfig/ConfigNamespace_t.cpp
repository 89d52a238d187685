/*
 * Validates a namespace name and an optional resource group once, at construction. It then
 * forwards Open, Register and Unregister to the process-wide ConfigStore_t, passing the group and
 * name as std::string. A null name or group becomes an empty string first, so a null group and an
 * empty one both select the default group.
 */
#include "KaPaxConfig/ConfigNamespace_t.h"
#include <string>
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxConfig/ConfigStore_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxConfig {

namespace {

// Only the first MaxNameBytes of the name are quoted, which bounds the message length for an
// overlong name.
[[noreturn]] void ThrowBadName(const char* what, const std::string& name) {
    std::string text =
        std::string("ConfigNamespace_t: invalid ") + what + " \"" + name.substr(0, ConfigFile_t::MaxNameBytes) + "\"";
    throw KaPaxMsg::IllegalArgumentError_t(text.c_str());
}

}  // namespace

ConfigNamespace_t::ConfigNamespace_t(const char* name, const char* resourceGroup)
    : ConfigNamespace_t(KaPaxStr::String_t(name), KaPaxStr::String_t(resourceGroup)) {}

ConfigNamespace_t::ConfigNamespace_t(const KaPaxStr::String_t& name)
    : ConfigNamespace_t(name, KaPaxStr::String_t::Null) {}

ConfigNamespace_t::ConfigNamespace_t(const KaPaxStr::String_t& name, const KaPaxStr::String_t& resourceGroup)
    : name_(name.IsNull() ? KaPaxStr::String_t() : name),
      group_(resourceGroup.IsNull() ? KaPaxStr::String_t() : resourceGroup) {
    if (!ConfigFile_t::IsValidName(name_.View())) ThrowBadName("namespace", name_.Std());
    // An empty group is accepted unchecked because it stands for the default group; the name
    // itself is always checked.
    if (!group_.IsEmpty() && !ConfigFile_t::IsValidName(group_.View())) ThrowBadName("resource group", group_.Std());
}

Configuration_t ConfigNamespace_t::Open() const { return ConfigStore_t::Instance().Open(group_.Std(), name_.Std()); }

void ConfigNamespace_t::Register(ConfigChangeHandler_i* handler) const {
    ConfigStore_t::Instance().Register(group_.Std(), name_.Std(), handler);
}

void ConfigNamespace_t::Unregister(ConfigChangeHandler_i* handler) const {
    ConfigStore_t::Instance().Unregister(group_.Std(), name_.Std(), handler);
}

}  // namespace KaPaxConfig
