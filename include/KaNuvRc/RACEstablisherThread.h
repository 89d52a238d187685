// One worker of an establisher's pool, on a thread of its own: it takes pending proxies from its
// establisher one at a time, opens an administration channel to each through its own client engine,
// hands the channel to the dispatcher and reports the outcome; between cycles with nothing to do it
// waits 10, 20, ... and then 60 seconds. Only Stop cuts a wait short.
#pragma once
#include <functional>
#include <memory>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvRc/RACEstablisherEx.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaNuvHttp {
class SocketWatch;
}

namespace KaNuvRc {

class RCProxyObject;

class RACEstablisherThread : public KaPaxThread::Runnable_i {
public:
    // The step of the waits of a worker that finds nothing to do: one step more each idle cycle.
    static constexpr int BackOffStepMs = 10000;
    // The longest of those waits, in steps.
    static constexpr int MaxBackOffSteps = 6;
    // The thread names: this text, then the pool's worker count at the start.
    static constexpr const char* ThreadNamePrefix = "RACEstablisherThread ";

    // Binds itself to the owner, whose mutex the caller holds.
    RACEstablisherThread(RACEstablisherEx* owner, const KaNuvHttp::Dispatcher& dispatcher,
                         const KaNuvHttp::HttpServer& server);
    // Leaves the owner's pool; the owner may be gone right after.
    ~RACEstablisherThread() override;
    RACEstablisherThread(const RACEstablisherThread&) = delete;
    RACEstablisherThread& operator=(const RACEstablisherThread&) = delete;

    void Run(const KaPaxThread::Thread_t& thread) override;
    // Deletes the worker.
    void Done(bool normalEnd) override;

    // Ends the current wait at once, cuts the sockets of an attempt under way (its connect, TLS
    // handshake or wait for the proxy's answer fails at once) and makes the worker leave at its
    // next check.
    void Stop();
    bool IsStopRequested();
    // Traces only: a worker ends on its own once stopped (its establisher's Stop waits for that),
    // so there is nothing to wait for here.
    void Join();

    // Tests: the back-off step of workers made from now on (BackOffStepMs when 0 or less).
    static void SetBackOffStepForTests(int ms);
    // Tests: called on the worker's thread with the proxy's key as each attempt begins, before any
    // connection is made; an empty function removes it.
    static void SetAttemptObserverForTests(std::function<void(const KaPaxStr::String_t& key)> observer);

private:
    // The worker loop.
    void Start();
    // Waits on the own condition for `ms` milliseconds, or until Stop; true when stopped.
    bool WaitOrStop(long long ms);
    void EstablishChannel(RCProxyObject* proxy);

    KaPaxThread::Mutex_t mutex_;
    KaPaxThread::CondVar_t condition_;
    RACEstablisherEx* owner_;
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    KaNuvHttp::HttpClient client_;
    // The sockets of the attempt under way, which Stop cuts.
    std::unique_ptr<KaNuvHttp::SocketWatch> attemptSockets_;
    // Under mutex_.
    bool stopRequested_ = false;
    int backOffStepMs_;
};

}  // namespace KaNuvRc
