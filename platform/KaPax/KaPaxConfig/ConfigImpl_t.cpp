/*
 * Keeps a namespace's attributes as a vector sorted by key, with every access under one mutex.
 * LowerBound finds a key by binary search, Set inserts at that point to keep the order, and At
 * reads by position.
 */
#include "KaPaxConfig/ConfigImpl_t.h"
#include <algorithm>

namespace KaPaxConfig {

ConfigImpl_t::ConfigImpl_t(std::string ns, std::string group, const AttrMap_t& attrs)
    : ns_(std::move(ns)), group_(std::move(group)), attrs_(attrs.begin(), attrs.end()) {}

// Callers hold mutex_; the comparison uses std::string_view, so lookups build no string.
std::vector<ConfigImpl_t::Entry_t>::const_iterator ConfigImpl_t::LowerBound(std::string_view key) const {
    return std::lower_bound(attrs_.begin(), attrs_.end(), key,
                            [](const Entry_t& e, std::string_view k) { return e.first < k; });
}

std::optional<std::string> ConfigImpl_t::Find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = LowerBound(key);
    if (it == attrs_.end() || it->first != key) return std::nullopt;
    return it->second;
}

// An index out of range gives false and leaves key and value untouched.
bool ConfigImpl_t::At(int i, std::string& key, std::string& value) const {
    std::lock_guard lock(mutex_);
    if (i < 0 || static_cast<size_t>(i) >= attrs_.size()) return false;
    key = attrs_[static_cast<size_t>(i)].first;
    value = attrs_[static_cast<size_t>(i)].second;
    return true;
}

int ConfigImpl_t::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(attrs_.size());
}

void ConfigImpl_t::Set(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    // The const iterator is turned into a mutable one through its offset.
    auto pos = attrs_.begin() + (LowerBound(key) - attrs_.cbegin());
    // An existing key is updated in place; a new one is inserted at its sorted position.
    if (pos != attrs_.end() && pos->first == key)
        pos->second = value;
    else
        attrs_.emplace(pos, std::string(key), std::string(value));
}

void ConfigImpl_t::Remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto pos = attrs_.begin() + (LowerBound(key) - attrs_.cbegin());
    if (pos != attrs_.end() && pos->first == key) attrs_.erase(pos);
}

}  // namespace KaPaxConfig
