#include "KaNuvHttp/DisClientWaits.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"

namespace KaNuvHttp {

DisClientWaits::Clients::iterator DisClientWaits::Add(const HttpServerConnection& client) {
    Clients::iterator place;
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        place = clients_.insert(clients_.end(), Place{client, std::this_thread::get_id()});
        stop = stopping_;
    }
    // The removal's pass is over: this call's waits end as the others' did.
    if (stop && !client.IsNull()) client->StopWaiting();
    return place;
}

void DisClientWaits::Remove(Clients::iterator place) noexcept {
    HttpServerConnection gone;
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle goes after the lock (its last one may end the connection).
    gone = place->client;
    clients_.erase(place);
}

void DisClientWaits::StopAll() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // StopWaiting never waits: it ends the connection's reads that wait and wakes a blocked write.
    const std::thread::id own = std::this_thread::get_id();
    for (const Place& p : clients_)
        if (p.thread != own && !p.client.IsNull()) p.client->StopWaiting();
}

}  // namespace KaNuvHttp
