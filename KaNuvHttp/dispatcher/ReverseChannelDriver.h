// The dispatcher's reverse-channel driver: what NUVReverseChannelHandler needs of the reverse
// channels above the HTTP layer, which register it when the library loads. It makes each managed
// server's establisher and reads the server's reverse-channel settings (KaNuvRc::RCProxyConfiguration,
// opaque here). Before it is registered (or without it) the handler makes no establisher and finds
// no settings, as for a server whose configuration enables no channels.
#pragma once
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRc {
class RACEstablisher;
class RCProxyConfiguration;
}  // namespace KaNuvRc

namespace KaNuvHttp {

class ReverseChannelDriver {
public:
    // A new, not yet started establisher for the server's channels, which the dispatcher serves once
    // they are open. The caller owns it: Stop, then delete.
    virtual KaNuvRc::RACEstablisher* NewEstablisher(const Dispatcher& dispatcher, const HttpServer& server) const = 0;
    // Whether the last load of the settings changed them, and whether they enable the channels.
    virtual bool IsChanged(const KaNuvRc::RCProxyConfiguration& settings) const = 0;
    virtual bool IsEnabled(const KaNuvRc::RCProxyConfiguration& settings) const = 0;
    // The configured core ID of the proxy `proxyKey` ("host:port", the first entry of that key);
    // empty when the proxy has none or is not configured.
    virtual KaPaxStr::String_t ProxyCoreId(const KaNuvRc::RCProxyConfiguration& settings,
                                           const KaPaxStr::String_t& proxyKey) const = 0;

    // The registered driver, null until the reverse channels registered theirs. Registered once, while
    // the library loads, before any dispatcher can exist; it stays for the life of the process.
    static const ReverseChannelDriver* Get() noexcept;
    static void Register(const ReverseChannelDriver* driver) noexcept;

protected:
    // Never deleted through this interface: the one implementation is a static object.
    ~ReverseChannelDriver() = default;
};

}  // namespace KaNuvHttp
