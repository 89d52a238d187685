/*
 * Implements the handle over a shared ConfigImpl_t. Reads go through GetValue, which turns a null
 * handle, a null key or a missing key into String_t::Null, and the typed getters then parse that
 * text leniently. Writes check the key, the value length and the attribute limit before touching
 * the shared object, so a rejected change leaves it as it was. Copies and moves both share impl_,
 * so every handle sees each change.
 */
#include "KaPaxConfig/Configuration_t.h"
#include <cctype>
#include <climits>
#include <string>
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxConfig/ConfigImpl_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxConfig {

namespace {

std::string_view KeyOf(const char* key) { return key ? std::string_view(key) : std::string_view(); }

// Works like atoi, but without overflow. The running value is stopped just past INT_MAX+1, so it
// can never overflow long long, and that extra one lets "-2147483648" reach INT_MIN. For example,
// " -12x" skips the blank, takes the sign, reads 12, stops at 'x' and gives -12, while
// "99999999999" returns 0.
int ParseInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    // A sign or blanks with no digit after them, or empty text, reads as 0.
    if (!digits) return 0;
    if (negative) value = -value;
    return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

// Blanks on both ends are trimmed and the rest is lowered, so " Yes " is true; any other text,
// empty included, is false.
bool ParseBool(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

}  // namespace

// Unlike the null handle, this makes a real object with an empty namespace and group, so
// SetAttrValue works on it.
Configuration_t::Configuration_t() : impl_(new ConfigImpl_t(std::string(), std::string())) {}
Configuration_t::Configuration_t(std::nullptr_t) noexcept {}
Configuration_t::Configuration_t(KaPaxRef::Ref_t<ConfigImpl_t> impl) noexcept : impl_(std::move(impl)) {}
Configuration_t::Configuration_t(const Configuration_t& other) noexcept = default;
// A moved-from handle still shares the object: moving must not turn a configuration into a null one.
Configuration_t::Configuration_t(Configuration_t&& other) noexcept : impl_(other.impl_) {}
Configuration_t& Configuration_t::operator=(const Configuration_t& other) = default;
Configuration_t& Configuration_t::operator=(Configuration_t&& other) noexcept {
    impl_ = other.impl_;
    return *this;
}
Configuration_t::~Configuration_t() = default;

ConfigValue_t Configuration_t::GetAttrValue(const char* key) const {
    KaPaxStr::String_t v = GetValue(key);
    return v.IsNull() ? ConfigValue_t() : ConfigValue_t(std::move(v));
}

ConfigValue_t Configuration_t::GetAttrValue(const KaPaxStr::String_t& key) const {
    // A null String_t key is treated like a missing key instead of being passed on as a null
    // pointer.
    return key.IsNull() ? ConfigValue_t() : GetAttrValue(key.c_str());
}

KaPaxStr::String_t Configuration_t::GetValue(const char* key) const {
    if (!impl_ || key == nullptr) return KaPaxStr::String_t::Null;
    auto v = impl_->Find(key);
    return v ? KaPaxStr::String_t(std::move(*v)) : KaPaxStr::String_t::Null;
}

KaPaxStr::String_t Configuration_t::GetValue(const KaPaxStr::String_t& key) const {
    return key.IsNull() ? KaPaxStr::String_t::Null : GetValue(key.c_str());
}

// The typed getters differ only in how they parse; the lookup and its null cases are GetValue's.
int Configuration_t::GetInt(const char* key) const { return ParseInt(GetValue(key).View()); }
int Configuration_t::GetInt(const KaPaxStr::String_t& key) const { return ParseInt(GetValue(key).View()); }
bool Configuration_t::GetBool(const char* key) const { return ParseBool(GetValue(key).View()); }
bool Configuration_t::GetBool(const KaPaxStr::String_t& key) const { return ParseBool(GetValue(key).View()); }
bool Configuration_t::HasAttr(const char* key) const { return GetValue(key).IsNotNull(); }

ConfigValue_t Configuration_t::GetNamespace() const {
    return impl_ ? ConfigValue_t(KaPaxStr::String_t(impl_->GetNamespace())) : ConfigValue_t();
}

KaPaxStr::String_t Configuration_t::GetResourceGroup() const {
    return impl_ ? KaPaxStr::String_t(impl_->GetResourceGroup()) : KaPaxStr::String_t();
}

int Configuration_t::GetAttrCount() const { return impl_ ? impl_->Count() : 0; }

// Key and value are built in local strings first, so the out-parameters stay untouched when the
// handle is null or the index is out of range.
bool Configuration_t::GetAttr(int i, KaPaxStr::String_t& key, KaPaxStr::String_t& value) const {
    std::string k, v;
    if (!impl_ || !impl_->At(i, k, v)) return false;
    key = KaPaxStr::String_t(std::move(k));
    value = KaPaxStr::String_t(std::move(v));
    return true;
}

bool Configuration_t::GetAttr(int i, KaPaxArray::CharArray_t& key, KaPaxArray::CharArray_t& value) const {
    std::string k, v;
    if (!impl_ || !impl_->At(i, k, v)) return false;
    key = KaPaxArray::CharArray_t(k);
    value = KaPaxArray::CharArray_t(v);
    return true;
}

void Configuration_t::SetAttrValue(const char* key, const char* value) {
    if (!impl_) throw KaPaxMsg::IllegalStateError_t("Configuration_t::SetAttrValue: null configuration");
    // A null value is a removal, so it goes to RemoveAttr before the key is checked; a null key
    // then removes nothing.
    if (value == nullptr) {
        RemoveAttr(key);
        return;
    }
    if (!ConfigFile_t::IsValidKey(KeyOf(key)))
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: invalid key");
    std::string_view v(value);
    if (v.size() > ConfigFile_t::MaxValueBytes)
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: value too long");
    // The limit applies only when the key is new: replacing an existing value at MaxAttrCount is
    // still allowed.
    if (!impl_->Find(key) && static_cast<size_t>(impl_->Count()) >= ConfigFile_t::MaxAttrCount)
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: too many attributes");
    impl_->Set(key, v);
}

void Configuration_t::SetAttrValue(const KaPaxStr::String_t& key, const KaPaxStr::String_t& value) {
    // Checked first, even for a null value, because c_str() would cut a key with an embedded NUL
    // short and act on a different key.
    if (key.View().find('\0') != std::string_view::npos)
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: invalid key");
    if (value.IsNull()) {
        // Removal is delegated before the null-handle check below, because RemoveAttr makes that
        // check itself.
        RemoveAttr(key.IsNull() ? nullptr : key.c_str());
        return;
    }
    if (!impl_) throw KaPaxMsg::IllegalStateError_t("Configuration_t::SetAttrValue: null configuration");
    if (key.IsNull() || !ConfigFile_t::IsValidKey(key.View()))
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: invalid key");
    if (value.View().size() > ConfigFile_t::MaxValueBytes)
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: value too long");
    if (!impl_->Find(key.View()) && static_cast<size_t>(impl_->Count()) >= ConfigFile_t::MaxAttrCount)
        throw KaPaxMsg::IllegalArgumentError_t("Configuration_t::SetAttrValue: too many attributes");
    impl_->Set(key.View(), value.View());
}

void Configuration_t::RemoveAttr(const char* key) {
    if (!impl_) throw KaPaxMsg::IllegalStateError_t("Configuration_t::RemoveAttr: null configuration");
    // A null key is ignored instead of throwing, so a removal only fails on a null handle.
    if (key) impl_->Remove(key);
}

}  // namespace KaPaxConfig
