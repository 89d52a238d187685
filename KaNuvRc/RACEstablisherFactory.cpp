#include "KaNuvRc/RACEstablisherFactory.h"
#include "KaNuvHttp/dispatcher/ReverseChannelDriver.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvRc/SequentialRACEstablisher.h"

namespace KaNuvRc {

RACEstablisher* RACEstablisherFactory::Create(const KaNuvHttp::Dispatcher& dispatcher,
                                              const KaNuvHttp::HttpServer& server) {
    return new SequentialRACEstablisher(dispatcher, server);
}

namespace RACEstablisherFactory_LNS {

// The dispatcher's reverse-channel handler, in the HTTP layer, drives its servers through this.
class Driver final : public KaNuvHttp::ReverseChannelDriver {
public:
    RACEstablisher* NewEstablisher(const KaNuvHttp::Dispatcher& dispatcher,
                                   const KaNuvHttp::HttpServer& server) const override {
        return RACEstablisherFactory::Create(dispatcher, server);
    }

    bool IsChanged(const RCProxyConfiguration& settings) const override { return settings.IsChanged(); }
    bool IsEnabled(const RCProxyConfiguration& settings) const override { return settings.IsEnabled(); }

    KaPaxStr::String_t ProxyCoreId(const RCProxyConfiguration& settings,
                                   const KaPaxStr::String_t& proxyKey) const override {
        // The first entry of that key counts, as in the server's proxy list.
        const KaPaxStr::String_t list = settings.GetChannelList();
        for (int start = 0; start <= list.GetLength();) {
            int end = list.Find(';', start);
            if (end < 0) end = list.GetLength();
            const KaPaxStr::String_t entry = list.Mid(start, end - start).Trim();
            start = end + 1;
            if (entry.IsEmpty()) continue;
            const RCProxyObject proxy(entry);
            if (proxy.GetKey() == proxyKey) return proxy.GetCoreID();
        }
        return KaPaxStr::String_t();
    }
};

}  // namespace RACEstablisherFactory_LNS

namespace {

const RACEstablisherFactory_LNS::Driver driver{};
// Registered while the library loads, before any dispatcher can exist.
[[maybe_unused]] const bool driverRegistered = (KaNuvHttp::ReverseChannelDriver::Register(&driver), true);

}  // namespace

}  // namespace KaNuvRc
