// The shared object behind Configuration_t handles: a namespace's attributes in key order.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxConfig {

using AttrMap_t = std::map<std::string, std::string, std::less<>>;

class ConfigImpl_t : public KaPaxRef::RefCounted_t {
public:
    ConfigImpl_t(std::string ns, std::string group, const AttrMap_t& attrs = AttrMap_t());

    void DestroyThis() override { delete this; }

    std::optional<std::string> Find(std::string_view key) const;
    bool At(int i, std::string& key, std::string& value) const;
    int Count() const;
    void Set(std::string_view key, std::string_view value);
    void Remove(std::string_view key);

    const std::string& GetNamespace() const noexcept { return ns_; }
    const std::string& GetResourceGroup() const noexcept { return group_; }

private:
    using Entry_t = std::pair<std::string, std::string>;
    std::vector<Entry_t>::const_iterator LowerBound(std::string_view key) const;

    const std::string ns_;
    const std::string group_;
    mutable std::mutex mutex_;
    std::vector<Entry_t> attrs_;  // sorted by key, so lookups are O(log n) and indexing is direct
};

}  // namespace KaPaxConfig
