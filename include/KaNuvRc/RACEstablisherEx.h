// The common part of the establishers: the server's proxy list, the pool of worker threads that open
// the administration channels, the bounds on that pool, and the bookkeeping of each attempt. Which
// proxy a worker takes next is left to the derived class.
#pragma once
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/RACEstablisher.h"
#include "KaNuvRc/RCProxyList.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Barrier_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRc {

class RACEstablisherThread;
class RCProxyConfiguration;
class RCProxyObject;

class RACEstablisherEx : public RACEstablisher {
public:
    enum class State { Created, Established, Stopping };

    // What a worker needs of a proxy for one attempt, copied under the mutex: the attempt itself
    // runs without it.
    struct AttemptTarget {
        KaPaxStr::String_t key;
        KaPaxStr::String_t host;
        KaPaxStr::String_t port;
        KaPaxStr::String_t coreId;
    };
    // How an attempt ended.
    struct AttemptOutcome {
        int result = 0;
        KaPaxStr::String_t reason;
        KaPaxStr::String_t information;
        KaPaxArray::CharArray_t originatorId;
        KaPaxArray::CharArray_t clientAppName;
        long long startMs = 0;
    };

    RACEstablisherEx(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server);
    // Frees the proxies (closing their open channels) without stopping the workers: Stop comes first.
    ~RACEstablisherEx() override;

    void Establish() override;
    void Stop() override;
    void GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) override;
    bool ReloadConfig() override;
    bool SetRCChannelStatus(KaPaxStr::String_t key, KaNuvHttp::RcStatusEntry status) override;
    KaNuvHttp::RcStatusEntry GetRCChannelStatus(KaPaxStr::String_t key) override;
    int RetryFailedRAChannels() override;

    // Asked by each worker before each cycle: true when it is to leave (it is then no longer counted).
    virtual bool ShouldIExit(RACEstablisherThread* worker);
    // The next proxy to try, now TryingToConnect, and how long to wait before the attempt; null when
    // none is to be tried.
    virtual RCProxyObject* GetNextRCChannelToEstablish(int& waitMs) = 0;

    // The worker joins the pool; false when it already belongs. The caller holds the mutex.
    bool BindThread(RACEstablisherThread* worker);
    // The worker leaves the pool for good (it is being deleted, and touches the establisher no more);
    // false when it did not belong.
    bool UnbindThread(RACEstablisherThread* worker);
    // Drops the proxy with that key (an open channel of it is closed); false when none has it.
    bool RemoveRCProxy(KaPaxStr::String_t key);

    // The proxy's address and expected core ID for an attempt.
    AttemptTarget GetAttemptTarget(RCProxyObject* proxy);
    // Stores the outcome of an attempt on the proxy (state, texts, counters, times), sends the
    // failure event when the settings ask for it, and drops the proxy when the configuration dropped
    // it meanwhile.
    void RecordAttempt(RCProxyObject* proxy, AttemptOutcome outcome);
    // A proxy taken for an attempt that will not run (the worker stops) is Pending again.
    void ReturnUntried(RCProxyObject* proxy);

    int GetWorkerCount();
    State GetState();

protected:
    // Under the mutex: the proxy is in the list.
    bool Contains(RCProxyObject* proxy);
    bool AnyPending();
    // The server's reverse-channel settings; null while it has none.
    RCProxyConfiguration* Configuration() const;

    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    RCProxyList list_;
    // Recursive: the derived class holds it around the calls it passes on here.
    KaPaxThread::Mutex_t mutex_{true};
    std::vector<RACEstablisherThread*> workers_;
    int workerCount_ = 0;
    // Set while Stop waits: each worker bound at that time reaches it when it is deleted.
    KaPaxThread::Barrier_t* barrier_ = nullptr;
    State state_ = State::Created;
};

}  // namespace KaNuvRc
