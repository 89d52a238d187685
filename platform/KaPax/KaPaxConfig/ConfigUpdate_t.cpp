/*
 * Collects a batch of per-namespace key changes, checking each namespace, key and value as it is
 * added, and hands the whole batch to the process's ConfigStore_t on Apply. Every setter and
 * remover goes through Put, so the checks and the per-batch limits live in one place. A later
 * change to the same key replaces the earlier one in the batch.
 */
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxConfig/ConfigStore_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxConfig {

namespace {

// A null C string becomes an empty view, so it is checked as empty text instead of being
// dereferenced.
std::string_view TextOf(const char* s) { return s ? std::string_view(s) : std::string_view(); }
std::string_view TextOf(const KaPaxStr::String_t& s) { return s.View(); }

void CheckName(std::string_view ns) {
    if (!ConfigFile_t::IsValidName(ns))
        throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t: invalid namespace name");
}

void CheckKey(std::string_view key) {
    if (!ConfigFile_t::IsValidKey(key)) throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t: invalid key");
}

// An empty group skips the name check and stands for the default group; any other text must pass
// the same rule as a namespace name.
std::string CheckedGroup(std::string_view group) {
    if (!group.empty() && !ConfigFile_t::IsValidName(group))
        throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t: invalid resource group name");
    return std::string(group);
}

}  // namespace

ConfigUpdate_t::ConfigUpdate_t(const char* resourceGroup) : group_(CheckedGroup(TextOf(resourceGroup))) {}

ConfigUpdate_t::ConfigUpdate_t(const KaPaxStr::String_t& resourceGroup) : group_(CheckedGroup(resourceGroup.View())) {}

void ConfigUpdate_t::Put(std::string_view ns, std::string_view key, std::optional<std::string_view> value) {
    CheckName(ns);
    CheckKey(key);
    // Only set values are measured; a removal (nullopt) has no length to check.
    if (value && value->size() > ConfigFile_t::MaxValueBytes)
        throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t: value too long");
    auto nsIt = changes_.find(ns);
    if (nsIt == changes_.end()) {
        // The limit counts distinct namespaces, so it is checked only when a new one would be
        // added: with MaxNamespaces already present, a change to one of them still goes through.
        if (changes_.size() >= ConfigStore_t::MaxNamespaces)
            throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t: too many namespaces");
        nsIt = changes_.emplace(std::string(ns), std::map<std::string, std::optional<std::string>>()).first;
    }
    auto& keys = nsIt->second;
    // Overwriting a key already in the batch does not grow it, so only a new key counts against
    // MaxAttrCount.
    if (!keys.contains(std::string(key)) && keys.size() >= ConfigFile_t::MaxAttrCount)
        throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t: too many changes in one namespace");
    keys.insert_or_assign(std::string(key), value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
}

void ConfigUpdate_t::SetAttr(const char* ns, const char* key, const char* value) {
    // A null value is refused here instead of being taken as a removal; RemoveAttr is the way to
    // drop a key.
    if (value == nullptr) throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t::SetAttr: null value");
    Put(TextOf(ns), TextOf(key), std::string_view(value));
}

void ConfigUpdate_t::SetAttr(const KaPaxStr::String_t& ns, const KaPaxStr::String_t& key,
                             const KaPaxStr::String_t& value) {
    if (value.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t::SetAttr: null value");
    Put(TextOf(ns), TextOf(key), value.View());
}

void ConfigUpdate_t::RemoveAttr(const char* ns, const char* key) { Put(TextOf(ns), TextOf(key), std::nullopt); }

void ConfigUpdate_t::RemoveAttr(const KaPaxStr::String_t& ns, const KaPaxStr::String_t& key) {
    Put(TextOf(ns), TextOf(key), std::nullopt);
}

// Validation already happened in Put, so only group_ and changes_ are handed to the store here.
void ConfigUpdate_t::Apply(bool persist) { ConfigStore_t::Instance().Apply(group_, changes_, persist); }

}  // namespace KaPaxConfig
