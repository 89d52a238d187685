// A registered URI handler as the dispatcher's registry holds it: the lock that serialises it and the
// count of calls running in it, so that taking the handler out of the registry can wait until no
// call uses it any more and the application may then delete it.
#pragma once
#include <memory>
#include <string>
#include "KaNuvCore/CallGate.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class DisHandlerUse {
public:
    // One call of the handler: while it is held, the handler is used and a removal waits for it.
    // Held and let go on the same thread. Entering fails once the handler has been removed.
    class Call {
    public:
        Call() = default;
        explicit Call(DisHandlerUse* use);
        ~Call() { Leave(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        bool Entered() const noexcept { return use_ != nullptr; }
        // Ends the call early: the handler must not be touched after this.
        void Leave() noexcept;

    private:
        DisHandlerUse* use_ = nullptr;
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

    // Marks the handler removed (no call enters any more) and waits until the calls running in it
    // have ended, except those of the calling thread (a handler that removes itself from its own
    // Process must not wait for itself).
    void RemoveAndWait() { gate_.RemoveAndWait(); }
    int GetRunningCount() { return gate_.GetRunningCount(); }

private:
    URIHandler* const handler_;
    const std::unique_ptr<KaPaxThread::Mutex_t> lock_;
    const bool memoryBased_;
    const std::string path_;
    KaNuvCore::CallGate gate_;
};

}  // namespace KaNuvHttp
