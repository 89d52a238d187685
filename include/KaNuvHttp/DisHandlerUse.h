// A registered URI handler as the dispatcher's registry holds it: the lock that serialises it and the
// count of calls running in it, so that taking the handler out of the registry can wait until no
// call uses it any more and the application may then delete it. It also knows the clients of those
// calls: the removal first ends every wait for them, so that it waits for the handler's own work
// alone, never for a client that stopped sending or reading.
#pragma once
#include <memory>
#include <string>
#include "KaNuvCore/CallGate.h"
#include "KaNuvHttp/DisClientWaits.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class DisHandlerUse {
public:
    // One call of the handler: while it is held, the handler is used and a removal waits for it.
    // Held and let go on the same thread. Entering fails once the handler has been removed.
    // `client`, when given, is the connection of the request the call serves: a removal ends every
    // wait of the call for it (the call's reads then fail, its blocked writes end).
    class Call {
    public:
        Call() = default;
        explicit Call(DisHandlerUse* use, const HttpServerConnection* client = nullptr);
        ~Call() { Leave(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        bool Entered() const noexcept { return use_ != nullptr; }
        // Ends the call early: the handler must not be touched after this.
        void Leave() noexcept;

    private:
        DisHandlerUse* use_ = nullptr;
        bool clientAdded_ = false;
        DisClientWaits::Clients::iterator client_;
    };

    // `withLock`: the handler is not thread-aware and gets a lock of its own. Reads the handler's
    // flags and path once, so that a call never asks the handler before it has entered.
    DisHandlerUse(URIHandler* handler, bool withLock);
    DisHandlerUse(const DisHandlerUse&) = delete;
    DisHandlerUse& operator=(const DisHandlerUse&) = delete;

    URIHandler* GetHandler() const noexcept { return handler_; }
    // Null for a thread-aware handler.
    KaPaxThread::Mutex_t* GetLock() const noexcept { return lock_.get(); }
    bool IsMemoryBased() const noexcept { return memoryBased_; }
    const std::string& GetPath() const noexcept { return path_; }

    // Marks the handler removed (no call enters any more), ends the waits of its calls for their
    // clients (a call that enters meanwhile has its own ended as it enters), and waits until the
    // calls running in it have ended, except those of the calling thread (a handler that removes
    // itself from its own Process must not wait for itself).
    void RemoveAndWait();
    int GetRunningCount() { return gate_.GetRunningCount(); }

private:
    URIHandler* const handler_;
    const std::unique_ptr<KaPaxThread::Mutex_t> lock_;
    const bool memoryBased_;
    const std::string path_;
    KaNuvCore::CallGate gate_;
    // One place per call that named its client.
    DisClientWaits clients_;
};

}  // namespace KaNuvHttp
