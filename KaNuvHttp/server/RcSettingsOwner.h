// How a server makes, reloads and frees its reverse-channel settings (KaNuvRc::RCProxyConfiguration),
// which belong to the reverse channels above the HTTP layer: the server holds them as an opaque
// pointer, and the reverse channels register these operations when the library loads. Before that
// (or without them) no server has settings, as when no configuration enables the channels.
#pragma once
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvRc {
class RCProxyConfiguration;
}  // namespace KaNuvRc

namespace KaNuvHttp {

class RcSettingsOwner {
public:
    // New settings, loaded from `configuration`; a load that fails is traced and keeps the defaults.
    virtual KaNuvRc::RCProxyConfiguration* New(const KaPaxConfig::Configuration_t& configuration) const = 0;
    // Loads them again; true when something changed. Exceptions pass to the caller.
    virtual bool Update(KaNuvRc::RCProxyConfiguration& settings,
                        const KaPaxConfig::Configuration_t& configuration) const = 0;
    // Frees settings that New made.
    virtual void Delete(KaNuvRc::RCProxyConfiguration* settings) const noexcept = 0;

    // The registered owner, null until the reverse channels registered theirs. Registered once, while
    // the library loads, before any server can exist; it stays for the life of the process.
    static const RcSettingsOwner* Get() noexcept;
    static void Register(const RcSettingsOwner* owner) noexcept;

protected:
    // Never deleted through this interface: the one implementation is a static object.
    ~RcSettingsOwner() = default;
};

}  // namespace KaNuvHttp
