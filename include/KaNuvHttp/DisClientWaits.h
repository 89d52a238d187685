// The clients of the calls running in one handler, one place per call, so that taking the handler
// away can end every wait of those calls for their clients (a body that stopped coming, an answer
// nobody reads) and then wait for the handler's own work alone.
#pragma once
#include <list>
#include <mutex>
#include <thread>
#include "KaNuvHttp/HttpServerConnection.h"

namespace KaNuvHttp {

class DisClientWaits {
public:
    // A call's client and the thread the call runs on (a call is held and let go on one thread).
    struct Place {
        HttpServerConnection client;
        std::thread::id thread;
    };
    using Clients = std::list<Place>;

    DisClientWaits() = default;
    DisClientWaits(const DisClientWaits&) = delete;
    DisClientWaits& operator=(const DisClientWaits&) = delete;

    // A place for the client of a call that begins on this thread; once StopAll has run, its waits
    // end at once.
    Clients::iterator Add(const HttpServerConnection& client);
    // The call ended: its place goes.
    void Remove(Clients::iterator place) noexcept;
    // Ends the waits of every client in place now, and of every one added later, but for the calls
    // of the calling thread: a handler that takes itself away from its own call still answers its
    // client. Never waits.
    void StopAll() noexcept;

private:
    std::mutex mutex_;
    // Under mutex_.
    Clients clients_;
    bool stopping_ = false;
};

}  // namespace KaNuvHttp
