// A thread that serves one socket set: it waits on the set and runs the handlers of ready sockets
// until the set is closed. It owns itself and ends with the set.
#pragma once
#include <memory>
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxThread/Runnable_i.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

class DisSetThreads;

class DisThread : public KaPaxThread::Runnable_i {
public:
    // Every thread of socket-set mode carries this name.
    static constexpr const char* ThreadName = "DispatcherServerThread";
    // How long a thread leaves its set alone after a failed wait (handlers catch their own failures, so
    // this is the set's: say, no descriptor for its poll), so that a failure that stays does not spin.
    static constexpr int FailurePauseMs = 100;

    // Creates and starts the thread; `traceName` prefixes its failure traces ("DisThread",
    // "DisSrvThread"). Throws RuntimeException_t when the system has no thread to give.
    // `threads`, when given, may tell the thread after a wait that the set has one more than it needs.
    static void Launch(const KaPaxNet::SocketSet_t& set, const KaPaxThread::Thread_t::Options_t& options,
                       const char* traceName, std::shared_ptr<DisSetThreads> threads = nullptr);

    void Run(const KaPaxThread::Thread_t& thread) override;
    void Done(bool normalEnd) override;

private:
    DisThread(const KaPaxNet::SocketSet_t& set, const char* traceName, std::shared_ptr<DisSetThreads> threads)
        : set_(set), traceName_(traceName), threads_(std::move(threads)) {}

    KaPaxNet::SocketSet_t set_;
    const char* traceName_;
    std::shared_ptr<DisSetThreads> threads_;
};

}  // namespace KaNuvHttp
