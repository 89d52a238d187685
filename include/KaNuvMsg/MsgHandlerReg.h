// A messenger's registry of message handlers: each handler under a key made of the messenger's base
// path and the handler's own path, found for a request path by walking up one segment at a time.
// It is also the "msgHandler" module of the dispatcher's information pages.
#pragma once
#include <map>
#include <memory>
#include <string>
#include "KaNuvCore/CallGate.h"
#include "KaNuvHttp/DisClientWaits.h"
#include "KaNuvHttp/DisInfoModule.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvMsg {

// One registered handler. Shared by the registry and every delivery found through it, so that its
// mutex outlives a Deregister; it counts the deliveries running in the handler, so that a Deregister
// detaches the handler only once they have ended.
class RegEntry {
public:
    // `withMutex`: the handler is not thread-safe and gets a mutex of its own.
    RegEntry(MsgHandler* handler, MsgHandler::AuthenticateMode mode, bool withMutex);
    RegEntry(const RegEntry&) = delete;
    RegEntry& operator=(const RegEntry&) = delete;

    MsgHandler* const handler;
    const MsgHandler::AuthenticateMode mode;
    const std::unique_ptr<KaPaxThread::Mutex_t> mutex;

    // The deliveries running in the handler: a removal closes it and waits for them.
    KaNuvCore::CallGate deliveries;

    // The connections of the deliveries running in the handler, one place per delivery: a removal
    // ends their waits for the client (StopClients), so that it never waits for a client that
    // stopped sending. A connection added once the removal has begun stops at once.
    using Clients = KaNuvHttp::DisClientWaits::Clients;
    Clients::iterator AddClient(const KaNuvHttp::HttpServerConnection& connection) { return clients_.Add(connection); }
    void RemoveClient(Clients::iterator place) noexcept { clients_.Remove(place); }
    void StopClients() noexcept { clients_.StopAll(); }

private:
    KaNuvHttp::DisClientWaits clients_;
};

// A registry entry as a look-up hands it out: its mode, handler and mutex (the mutex belongs to the
// registry), and the entry itself, which keeps the mutex alive while the delivery runs.
struct RegSet {
    MsgHandler::AuthenticateMode mode = MsgHandler::NONE;
    MsgHandler* handler = nullptr;
    KaPaxThread::Mutex_t* mutex = nullptr;
    std::shared_ptr<RegEntry> source;
};

// One delivery to a found handler, held and let go on one thread. Until it has entered, the handler
// must not be touched: it may have been deregistered and deleted since the look-up.
class MsgDelivery {
public:
    // `serialise`: first takes the handler's own mutex (when it has one) and holds it until the
    // delivery ends, so that a handler that is not thread-safe runs one message at a time. The
    // delivery enters only after the mutex is held: a Deregister from inside the handler never waits
    // for a delivery that waits for the mutex. `connection`, when given, is the client's: while the
    // delivery runs, removing the handler ends every wait for that client at once.
    MsgDelivery(const RegSet& entry, bool serialise, const KaNuvHttp::HttpServerConnection* connection = nullptr);
    ~MsgDelivery();
    MsgDelivery(const MsgDelivery&) = delete;
    MsgDelivery& operator=(const MsgDelivery&) = delete;

    bool Entered() const noexcept { return entered_; }
    // Ends the delivery early (the mutex stays held until destruction): the handler must not be
    // touched after this.
    void Leave() noexcept;

private:
    // Kept to the end: the mutex lives in the entry.
    std::shared_ptr<RegEntry> entry_;
    bool locked_ = false;
    bool entered_ = false;
    bool clientAdded_ = false;
    RegEntry::Clients::iterator client_;
};

class MsgHandlerReg : public KaNuvHttp::DisInfoModule {
public:
    MsgHandlerReg();
    // Closes the registry: every handler still registered is detached.
    ~MsgHandlerReg() override;

    // Enters the handler under its key (replacing, without a Detach, any entry under the same key)
    // and attaches it; returns the key.
    KaPaxStr::String_t Register(MsgHandler* handler, MsgHandler::AuthenticateMode mode,
                                const KaPaxArray::CharArray_t& basePath);
    // Removes the entry under the handler's key, waits for the deliveries running in it and detaches
    // its handler; returns the key, also when there was no entry. The deliveries' reads and writes
    // that wait for their clients end at once (a stalled body holds no removal).
    KaPaxStr::String_t Deregister(MsgHandler* handler, const KaPaxArray::CharArray_t& basePath);

    // The entry whose key is the longest candidate of `path` (a normalised request path: escapes
    // decoded, dot segments resolved); `uri` is then rewritten to the part of the path below the key,
    // escaped again, with scheme, host, query and fragment kept. Not found: false, `uri` unchanged,
    // `entry` without handler and mutex.
    bool FindMsgHandler(const std::string& path, KaPaxNet::URI_t& uri, RegSet& entry) const;
    // The same, with the normalised form of `uri`'s own path; a path that climbs above the root or
    // holds a broken escape finds nothing.
    bool FindMsgHandler(KaPaxNet::URI_t& uri, RegSet& entry) const;

    // Removes every entry; each handler is detached once its deliveries have ended.
    void Close();

    void WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) override;
    KaPaxArray::CharArray_t GetName() const override { return "msgHandler"; }

    // The key of a handler path under a base path: "/app" and "rpc" give "/app/rpc/".
    static KaPaxStr::String_t Key(const KaPaxArray::CharArray_t& basePath, const char* handlerPath);
    // Appends "/" when the path does not end with one.
    static void CheckBasePath(KaPaxStr::String_t& path);
    // The parent of a path ending with "/": "/a/b/" gives "/a/", "/" and "a/" give "".
    static void GetUpperPath(KaPaxStr::String_t& path);

private:
    // Waits for the entry's deliveries, then detaches its handler under the registry mutex.
    void Retire(const std::shared_ptr<RegEntry>& entry);

    mutable KaPaxThread::Mutex_t mutex_;
    // Under mutex_. Keys match exactly, byte by byte.
    std::map<std::string, std::shared_ptr<RegEntry>> map_;
};

}  // namespace KaNuvMsg
