// A relay handler of a reverse-channel proxy, as the socket-set pool that serves its pair sees it
// (DisSocketSetPool::AddPair): one of the two handlers of a pair's sockets, a client's CONNECT
// connection and a node's data channel. The handlers live with the reverse channels above the HTTP
// layer, which register the maker of pairs when the library loads.
#pragma once
#include "KaNuvHttp/DisGeneralSocketHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/SocketSet_t.h"

namespace KaNuvHttp {

class DisSocketSetPool;
class HttpClientConnection;
class HttpServerConnection;

class DisRelayHandler : public DisGeneralSocketHandler {
public:
    // Makes the handlers of pairs and links them.
    class Maker {
    public:
        // A new handler for a pair of the pool's server, in no set yet; null when memory runs out.
        virtual DisRelayHandler* New(const HttpServer& server, const Dispatcher& dispatcher,
                                     DisSocketSetPool* pool) const = 0;
        // Links two handlers it made as a pair, `second` the secondary one, and gives the pair both
        // connections, which it owns from now on. Both handlers must have been given their sockets.
        virtual void Link(DisRelayHandler& first, DisRelayHandler& second, HttpClientConnection* dataChannel,
                          HttpServerConnection* connectConnection, const KaPaxArray::CharArray_t& connectUri) const = 0;

    protected:
        // Never deleted through this interface: the one implementation is a static object.
        ~Maker() = default;
    };

    // The registered maker, null until the reverse channels registered theirs. Registered once, while
    // the library loads, before any pool can exist; it stays for the life of the process.
    static const Maker* GetMaker() noexcept;
    static void RegisterMaker(const Maker* maker) noexcept;

    // The relay set and the two sockets: its own, read by this handler, and its partner's, written.
    virtual void Init(const KaPaxNet::SocketSet_t& set, const KaPaxIo::Connection_t& own,
                      const KaPaxIo::Connection_t& partner) = 0;
    // Registers the own socket's input layer with the set, once both sockets are in it, and has
    // input that is already there served.
    virtual void RegisterInputLayer() = 0;
    // Held by the pool while it puts the pair's two sockets into their set: a Process of the first
    // socket that comes before the second is in waits at its start.
    virtual void LockPair() const = 0;
    virtual void UnlockPair() const = 0;
    // Ends the pair from a thread that runs no Process of it and holds no lock of the pool: both
    // sockets leave the set and are closed; returns whether the caller may delete this handler and,
    // in `partnerToo`, its partner. Unless `force`d (a failed AddPair), a pair that has carried data
    // is left alone (false, false).
    virtual bool EndFromOutside(bool force, bool& partnerToo) = 0;
};

}  // namespace KaNuvHttp
