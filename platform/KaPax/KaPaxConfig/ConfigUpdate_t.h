// A batch of changes to namespaces of one resource group, applied together.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include "KaPaxStr/String_t.h"

namespace KaPaxConfig {

class ConfigUpdate_t {
public:
    // A null or empty resource group is the default group; an invalid one throws
    // KaPaxMsg::IllegalArgumentError_t.
    explicit ConfigUpdate_t(const char* resourceGroup = nullptr);
    explicit ConfigUpdate_t(const KaPaxStr::String_t& resourceGroup);

    // Invalid namespaces, keys or values (too long) throw KaPaxMsg::IllegalArgumentError_t.
    void SetAttr(const char* ns, const char* key, const char* value);
    void SetAttr(const KaPaxStr::String_t& ns, const KaPaxStr::String_t& key, const KaPaxStr::String_t& value);
    void RemoveAttr(const char* ns, const char* key);
    void RemoveAttr(const KaPaxStr::String_t& ns, const KaPaxStr::String_t& key);

    // persist: the touched namespace files are replaced all or nothing, also across a crash
    // (a batch cut short by one is finished by the next open or write of the group); on a
    // failure before the first file is replaced KaPaxIo::IOException_t is thrown and the stored
    // files stay as they were. Hand-edited lines the store cannot parse and comments are kept.
    // !persist: the changes live in this process's memory only.
    // Either way handlers of namespaces that really changed are notified before Apply returns,
    // except a handler that another thread is calling at that moment: that thread gives it the
    // change right after, in order. No lock of the store is held while a handler runs.
    // The batch is kept, so it can be applied again.
    void Apply(bool persist = true);

    bool IsEmpty() const noexcept { return changes_.empty(); }
    void Clear() noexcept { changes_.clear(); }

private:
    void Put(std::string_view ns, std::string_view key, std::optional<std::string_view> value);

    std::string group_;
    // namespace -> key -> new value (nullopt: remove)
    std::map<std::string, std::map<std::string, std::optional<std::string>>, std::less<>> changes_;
};

}  // namespace KaPaxConfig
