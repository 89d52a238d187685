// What a change handler receives: the namespace's new state plus the set of keys that
// were added, removed or changed.
#pragma once
#include <memory>
#include <set>
#include <string>
#include "KaPaxConfig/Configuration_t.h"

namespace KaPaxConfig {

class ChangedConfiguration_t : public Configuration_t {
public:
    ChangedConfiguration_t(const Configuration_t& newState, std::set<std::string> changedKeys);

    bool HasChanged(const char* key) const;
    bool HasChanged(const KaPaxStr::String_t& key) const;
    int GetChangedCount() const noexcept { return static_cast<int>(changed_->size()); }
    const std::set<std::string>& GetChangedKeys() const noexcept { return *changed_; }

private:
    std::shared_ptr<const std::set<std::string>> changed_;
};

}  // namespace KaPaxConfig
