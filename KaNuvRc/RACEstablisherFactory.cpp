#include "KaNuvRc/RACEstablisherFactory.h"
#include "KaNuvRc/SequentialRACEstablisher.h"

namespace KaNuvRc {

RACEstablisher* RACEstablisherFactory::Create(const KaNuvHttp::Dispatcher& dispatcher,
                                              const KaNuvHttp::HttpServer& server) {
    return new SequentialRACEstablisher(dispatcher, server);
}

}  // namespace KaNuvRc
