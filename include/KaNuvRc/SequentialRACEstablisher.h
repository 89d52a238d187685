// The establisher that hands the proxies to its workers in rotation: each worker takes the next
// pending proxy after the one taken last.
#pragma once
#include "KaNuvRc/RACEstablisherEx.h"

namespace KaNuvRc {

class SequentialRACEstablisher : public RACEstablisherEx {
public:
    SequentialRACEstablisher(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server);
    ~SequentialRACEstablisher() override;

    void Establish() override;
    // The rotation starts again at the first proxy.
    bool ReloadConfig() override;
    RCProxyObject* GetNextRCChannelToEstablish(int& waitMs) override;

private:
    // The proxy at `at` leaves the list: a cursor on it moves to the next proxy.
    void ProxyLeaving(RCProxyList::Proxies::iterator at);

    // The proxy the next search starts at; null: none (the list was empty).
    RCProxyObject* cursor_ = nullptr;
};

}  // namespace KaNuvRc
