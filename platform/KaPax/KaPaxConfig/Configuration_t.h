// A handle on the attributes (key=value texts) of one configuration namespace.
// Copies share one object. Keys are matched exactly (case-sensitive).
#pragma once
#include <cstddef>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/ConfigValue_t.h"
#include "KaPaxRef/Ref_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxConfig {

class ConfigImpl_t;

class Configuration_t {
public:
    // A new, empty configuration that belongs to no namespace; it can be filled with SetAttrValue.
    Configuration_t();
    // A null handle: it reads as empty, SetAttrValue on it throws KaPaxMsg::IllegalStateError_t.
    explicit Configuration_t(std::nullptr_t) noexcept;
    explicit Configuration_t(KaPaxRef::Ref_t<ConfigImpl_t> impl) noexcept;
    Configuration_t(const Configuration_t& other) noexcept;
    Configuration_t(Configuration_t&& other) noexcept;
    Configuration_t& operator=(const Configuration_t& other);
    Configuration_t& operator=(Configuration_t&& other) noexcept;
    ~Configuration_t();

    bool IsNull() const noexcept { return !impl_; }

    // The value of `key`; "" when the key is absent.
    ConfigValue_t GetAttrValue(const char* key) const;
    ConfigValue_t GetAttrValue(const KaPaxStr::String_t& key) const;
    // The value of `key`; String_t::Null when the key is absent.
    KaPaxStr::String_t GetValue(const char* key) const;
    KaPaxStr::String_t GetValue(const KaPaxStr::String_t& key) const;
    // The value read as a decimal int (leading blanks and sign allowed, trailing text ignored);
    // 0 when absent, not a number or out of the int range.
    int GetInt(const char* key) const;
    int GetInt(const KaPaxStr::String_t& key) const;
    // True for "1", "true", "yes" and "on" in any case (surrounding blanks ignored); else false.
    bool GetBool(const char* key) const;
    bool GetBool(const KaPaxStr::String_t& key) const;
    bool HasAttr(const char* key) const;

    // The namespace's name; "" for a configuration made by the default constructor.
    ConfigValue_t GetNamespace() const;
    // The resource group; "" for the default group.
    KaPaxStr::String_t GetResourceGroup() const;

    // Attributes by index in key order, 0 <= i < GetAttrCount(); false for an index out of range.
    int GetAttrCount() const;
    bool GetAttr(int i, KaPaxStr::String_t& key, KaPaxStr::String_t& value) const;
    bool GetAttr(int i, KaPaxArray::CharArray_t& key, KaPaxArray::CharArray_t& value) const;

    // Changes this object (and so every copy of the handle) only; nothing is stored.
    // A null value removes the key. Throws KaPaxMsg::IllegalArgumentError_t for an invalid key.
    void SetAttrValue(const char* key, const char* value);
    void SetAttrValue(const KaPaxStr::String_t& key, const KaPaxStr::String_t& value);
    void RemoveAttr(const char* key);

    ConfigImpl_t* GetImpl() const noexcept { return impl_.Get(); }

private:
    KaPaxRef::Ref_t<ConfigImpl_t> impl_;
};

}  // namespace KaPaxConfig
