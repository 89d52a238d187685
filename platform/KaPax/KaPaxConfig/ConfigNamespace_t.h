// A named configuration namespace (dotted name such as "nuv.http") of a resource group.
// Names may hold letters, digits, '.', '_' and '-' and do not begin with '.'.
#pragma once
#include "KaPaxConfig/ConfigChangeHandler_i.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxConfig {

class ConfigNamespace_t {
public:
    // A null or empty resource group is the default group.
    // An invalid name or group throws KaPaxMsg::IllegalArgumentError_t.
    ConfigNamespace_t(const char* name, const char* resourceGroup = nullptr);
    explicit ConfigNamespace_t(const KaPaxStr::String_t& name);
    ConfigNamespace_t(const KaPaxStr::String_t& name, const KaPaxStr::String_t& resourceGroup);

    // A new object with the namespace's attributes as stored at this moment (including
    // in-memory changes of ConfigUpdate_t::Apply(false)); later changes of the store do
    // not alter it. An absent namespace gives an empty configuration.
    Configuration_t Open() const;

    // After Register, `handler` gets every change of this namespace, whether made in
    // this process or by another one (within a second). Registering twice has no effect.
    void Register(ConfigChangeHandler_i* handler) const;
    // After Unregister returns, `handler` is not called again for this namespace (a call
    // running on another thread is waited for). Unknown handlers are ignored.
    void Unregister(ConfigChangeHandler_i* handler) const;

    const KaPaxStr::String_t& GetName() const noexcept { return name_; }
    const KaPaxStr::String_t& GetResourceGroup() const noexcept { return group_; }

private:
    KaPaxStr::String_t name_;
    KaPaxStr::String_t group_;
};

}  // namespace KaPaxConfig
