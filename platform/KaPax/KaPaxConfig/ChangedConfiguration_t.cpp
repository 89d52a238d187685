/*
 * Holds a configuration's new state with the set of changed keys; the set is shared and const, so
 * copies of a change share it.
 */
#include "KaPaxConfig/ChangedConfiguration_t.h"

namespace KaPaxConfig {

ChangedConfiguration_t::ChangedConfiguration_t(const Configuration_t& newState, std::set<std::string> changedKeys)
    : Configuration_t(newState), changed_(std::make_shared<const std::set<std::string>>(std::move(changedKeys))) {}

// A null key counts as unchanged.
bool ChangedConfiguration_t::HasChanged(const char* key) const { return key != nullptr && changed_->contains(key); }

bool ChangedConfiguration_t::HasChanged(const KaPaxStr::String_t& key) const {
    return key.IsNotNull() && changed_->contains(key.Std());
}

}  // namespace KaPaxConfig
