// Makes the establisher of a server's reverse administration channels.
#pragma once
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/RACEstablisher.h"

namespace KaNuvRc {

class RACEstablisherFactory {
public:
    virtual ~RACEstablisherFactory() = default;

    // A new, not yet started establisher for the server's channels, which the dispatcher serves once
    // they are open. The server must have a reverse-channel configuration. The caller owns it: Stop,
    // then delete.
    static RACEstablisher* Create(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server);
};

}  // namespace KaNuvRc
