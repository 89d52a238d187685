/*
 * Runs a pool of worker threads that try to open the connections held in an RC proxy list, and
 * answers status queries and changes on that list. One mutex guards the state, the worker count,
 * the bound workers and the list. Establish starts a worker for each pending proxy, up to the
 * configured maximum and the list's size, and each worker later asks ShouldIExit whether to leave,
 * which uncounts it. GetAttemptTarget hands out a copy of a proxy's address, and RecordAttempt or
 * ReturnUntried take back what an attempt came to. Stop marks the pool stopping, stops every bound
 * worker and waits on a barrier that each worker reaches in UnbindThread.
 */
#include "KaNuvRc/RACEstablisherEx.h"
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvRc/RACEstablisherThread.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvRc/RCProxyStatus.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvRc {

namespace {

using KaNuvHttp::RcStatusEntry;

RcStatusEntry Status(RCProxyStatus state, const char* text) {
    RcStatusEntry entry;
    entry.state = static_cast<int>(state);
    entry.text = KaPaxArray::CharArray_t(text);
    return entry;
}

bool Is(const RCProxyObject* proxy, RCProxyStatus state) { return proxy->GetState() == static_cast<int>(state); }
bool Is(const std::unique_ptr<RCProxyObject>& proxy, RCProxyStatus state) { return Is(proxy.get(), state); }

}  // namespace

RACEstablisherEx::RACEstablisherEx(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server)
    : dispatcher_(dispatcher), server_(server), list_(dispatcher, server) {
    NUV_TRACE(GetRcTracer, 9, "RACEstablisherEx: created for port " << server_.GetPort());
}

// Only forgets the bound workers' pointers under the mutex; the workers themselves are not deleted
// here.
RACEstablisherEx::~RACEstablisherEx() {
    KaPaxThread::MutexLock_t lock(mutex_);
    workers_.clear();
}

// May be null; each caller here treats a null configuration as a reason to start nothing, to
// leave, or to skip the configured limits.
RCProxyConfiguration* RACEstablisherEx::Configuration() const { return server_->GetRCConfigObject(); }

int RACEstablisherEx::GetWorkerCount() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return workerCount_;
}

RACEstablisherEx::State RACEstablisherEx::GetState() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return state_;
}

void RACEstablisherEx::Establish() {
    NUV_METHOD_TRACE(GetRcProcTracer, "RACEstablisherEx::Establish()");
    KaPaxThread::MutexLock_t lock(mutex_);
    // A stopping establisher starts nothing: its owner is about to delete it.
    if (state_ == State::Stopping) return;
    // Marked established even when no configuration lets a worker start, so GetState reports
    // Established.
    state_ = State::Established;
    RCProxyConfiguration* config = Configuration();
    if (!config) return;
    const int maxWorkers = config->GetMaxWorkerThreads();
    RCProxyList::Proxies& proxies = list_.GetProxies();
    const int proxyCount = static_cast<int>(proxies.size());
    for (const std::unique_ptr<RCProxyObject>& entry : proxies) {
        const RCProxyObject* proxy = entry.get();
        // Example: with at most 4 workers, 3 proxies and 1 worker running, workers start on
        // pending proxies until the count reaches 3. A proxy passed here is not handed to the new
        // worker; it only justifies one more.
        if (workerCount_ >= maxWorkers || workerCount_ >= proxyCount) break;
        if (!Is(proxy, RCProxyStatus::Pending)) continue;
        const std::string name = std::string(RACEstablisherThread::ThreadNamePrefix) + std::to_string(workerCount_ + 1);
        RACEstablisherThread* worker = nullptr;
        try {
            worker = new RACEstablisherThread(this, dispatcher_, server_);
        } catch (const std::exception& e) {
            // No memory for the worker or its client engine: a later Establish tries again.
            NUV_TRACE(GetRcTracer, 1, "RACEstablisherEx::Establish(): no worker made: " << e.what());
            // Returns without starting anything more; workerCount_ is untouched because it is
            // raised only once the worker exists.
            return;
        }
        // Counted before the thread starts, so a worker that asks ShouldIExit at once is already
        // in the count that call lowers.
        ++workerCount_;
        try {
            KaPaxThread::Thread_t thread(name.c_str());
            thread.Start(worker);
        } catch (const KaPaxMsg::Exception_t& e) {
            // The thread never ran: the worker is still ours.
            NUV_TRACE(GetRcTracer, 1, "RACEstablisherEx::Establish(): cannot start " << name.c_str() << ": " << e);
            --workerCount_;
            delete worker;
            return;
        }
        NUV_TRACE(GetRcTracer, 9, "RACEstablisherEx::Establish(): started " << name.c_str());
    }
}

// Reads the list without locking; its caller, ShouldIExit, holds the mutex.
bool RACEstablisherEx::AnyPending() {
    for (const std::unique_ptr<RCProxyObject>& proxy : list_.GetProxies())
        if (Is(proxy, RCProxyStatus::Pending)) return true;
    return false;
}

bool RACEstablisherEx::ShouldIExit(RACEstablisherThread* worker) {
    (void)worker;
    KaPaxThread::MutexLock_t lock(mutex_);
    bool leave = false;
    RCProxyConfiguration* config = Configuration();
    // Example with minimum 2, maximum 5 and 3 proxies: at 4 workers none of the first tests hold
    // and a worker leaves only when no proxy is pending; at 2 workers it stays even with nothing
    // pending. A count above either limit makes workers leave one by one until it fits.
    if (state_ == State::Stopping || !config) {
        leave = true;
    } else if (workerCount_ > config->GetMaxWorkerThreads() ||
               workerCount_ > static_cast<int>(list_.GetProxies().size())) {
        leave = true;
    } else if (workerCount_ <= config->GetMinWorkerThreads()) {
        leave = false;
    } else {
        leave = !AnyPending();
    }
    // The leaving worker is uncounted here, before it stops, so a following Establish may already
    // start its replacement.
    if (leave) --workerCount_;
    return leave;
}

void RACEstablisherEx::Stop() {
    NUV_METHOD_TRACE(GetRcProcTracer, "RACEstablisherEx::Stop()");
    KaPaxThread::Barrier_t barrier;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        state_ = State::Stopping;
        if (barrier_) {
            // Another Stop waits already; this one waits for the same workers.
            barrier = *barrier_;
        } else {
            // Every bound worker reaches the barrier once it has left the pool for good, counted or
            // not: one that has decided to leave still runs until then.
            barrier_ = new KaPaxThread::Barrier_t(static_cast<int>(workers_.size()));
            barrier = *barrier_;
            for (RACEstablisherThread* worker : workers_) worker->Stop();
        }
    }
    // Waits without the mutex: each worker needs it in UnbindThread before it can reach the
    // barrier.
    barrier.Wait();
    KaPaxThread::MutexLock_t lock(mutex_);
    delete barrier_;
    barrier_ = nullptr;
}

bool RACEstablisherEx::BindThread(RACEstablisherThread* worker) {
    // A worker bound twice is refused, so it cannot take two places in the barrier Stop sizes from
    // this list.
    if (std::find(workers_.begin(), workers_.end(), worker) != workers_.end()) return false;
    workers_.push_back(worker);
    return true;
}

bool RACEstablisherEx::UnbindThread(RACEstablisherThread* worker) {
    KaPaxThread::Barrier_t barrier;
    bool reach = false;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        const auto found = std::find(workers_.begin(), workers_.end(), worker);
        // A worker that is not bound returns false and reaches no barrier.
        if (found == workers_.end()) return false;
        workers_.erase(found);
        if (barrier_) {
            // Copied while the mutex is held: once every worker has reached the barrier, Stop
            // deletes barrier_, so the pointer may not be used after the lock is released.
            barrier = *barrier_;
            reach = true;
        }
    }
    // The last touch of the establisher: Stop may return, and the owner delete it, from here on.
    if (reach) barrier.Reached();
    return true;
}

void RACEstablisherEx::GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) {
    // Written into memory under the mutex, so that a slow reader of the report holds up no attempt.
    KaPaxIo::CharArrayOutputStream_t text;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        list_.GetRCProxyListInfo(text, html, verbose);
    }
    if (text.GetLength() > 0) out.Write(text.GetData(), text.GetLength());
}

// Reloads the list and at once starts workers for the proxies it now holds pending; the result is
// always true.
bool RACEstablisherEx::ReloadConfig() {
    NUV_METHOD_TRACE(GetRcProcTracer, "RACEstablisherEx::ReloadConfig()");
    KaPaxThread::MutexLock_t lock(mutex_);
    list_.Reload();
    Establish();
    return true;
}

bool RACEstablisherEx::SetRCChannelStatus(KaPaxStr::String_t key, RcStatusEntry status) {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (const std::unique_ptr<RCProxyObject>& proxy : list_.GetProxies()) {
        // Keys compare as std::string, byte for byte, and only the first proxy with the key is
        // looked at.
        if (proxy->GetKey().Std() != key.Std()) continue;
        // A running attempt decides the proxy's state itself: changed now, the proxy could be
        // dropped or taken by a second worker while the attempt still works on it.
        if (Is(proxy, RCProxyStatus::TryingToConnect) || Is(proxy, RCProxyStatus::ToBeRemoved)) return false;
        proxy->SetStatus(status);
        return true;
    }
    return false;
}

RcStatusEntry RACEstablisherEx::GetRCChannelStatus(KaPaxStr::String_t key) {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (const std::unique_ptr<RCProxyObject>& proxy : list_.GetProxies())
        if (proxy->GetKey().Std() == key.Std()) return proxy->GetStatus();
    // An unknown key is reported as a failed proxy with a fixed text rather than as an error.
    return Status(RCProxyStatus::Failed, "Not found / Unknown Proxy ");
}

int RACEstablisherEx::RetryFailedRAChannels() {
    KaPaxThread::MutexLock_t lock(mutex_);
    bool changed = false;
    for (const std::unique_ptr<RCProxyObject>& proxy : list_.GetProxies()) {
        if (!Is(proxy, RCProxyStatus::Failed)) continue;
        // The failure count restarts at 0, so the reconnect limit in RecordAttempt counts afresh.
        proxy->SetStatus(Status(RCProxyStatus::Pending, "Marked for Connect Retry"));
        proxy->SetFailureCount(0);
        proxy->StampStatusTime();
        changed = true;
    }
    if (!changed) return RetryNothingFailed;
    Establish();
    return RetryStarted;
}

bool RACEstablisherEx::RemoveRCProxy(KaPaxStr::String_t key) {
    KaPaxThread::MutexLock_t lock(mutex_);
    return list_.RemoveProxy(key);
}

// Compares addresses only, so a pointer to a proxy already dropped from the list is never
// dereferenced; callers hold the mutex.
bool RACEstablisherEx::Contains(RCProxyObject* proxy) {
    const RCProxyList::Proxies& proxies = list_.GetProxies();
    return std::any_of(proxies.begin(), proxies.end(),
                       [proxy](const std::unique_ptr<RCProxyObject>& p) { return p.get() == proxy; });
}

RACEstablisherEx::AttemptTarget RACEstablisherEx::GetAttemptTarget(RCProxyObject* proxy) {
    KaPaxThread::MutexLock_t lock(mutex_);
    AttemptTarget target;
    // A proxy no longer listed yields a default-constructed target.
    if (!Contains(proxy)) return target;
    // Copied under the mutex, so the caller can use the values after releasing it while the list
    // changes.
    target.key = proxy->GetKey();
    target.host = proxy->GetHost();
    target.port = proxy->GetPort();
    target.coreId = proxy->GetCoreID();
    return target;
}

void RACEstablisherEx::ReturnUntried(RCProxyObject* proxy) {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (!Contains(proxy)) return;
    // A proxy marked for removal is removed now rather than returned to Pending.
    if (Is(proxy, RCProxyStatus::ToBeRemoved)) {
        RemoveRCProxy(proxy->GetKey());
        return;
    }
    proxy->SetStatus(Status(RCProxyStatus::Pending, "Pending"));
}

void RACEstablisherEx::RecordAttempt(RCProxyObject* proxy, AttemptOutcome outcome) {
    KaPaxThread::MutexLock_t lock(mutex_);
    // Proxies being tried never leave the list but through here.
    if (!Contains(proxy)) return;
    RCProxyConfiguration* config = Configuration();
    const long long now = KaNuvHttp::GetCurrentTimeMillis();
    // A clock that stepped back gives 0, and a gap beyond the largest int is cut to it.
    proxy->SetAttemptDuration(static_cast<int>(std::clamp(now - outcome.startMs, 0LL, 2147483647LL)));
    proxy->SetLastAttemptTime(now);
    int result = outcome.result;
    const int failed = static_cast<int>(RCProxyStatus::Failed);
    const int pending = static_cast<int>(RCProxyStatus::Pending);
    const int opened = static_cast<int>(RCProxyStatus::Opened);
    // With retries configured, a failure counts as pending, so Establish may start a worker for
    // the proxy again.
    if (result == failed && config && config->RetryFailedConnection()) result = pending;
    if (result == failed || result == pending) {
        proxy->SetFailureCount(proxy->GetFailureCount() + 1);
        const int maxTries = config ? config->GetMaxReconnectTries() : -1;
        // Example: with a limit of 3 and a proxy at 2 failures, a third pending result brings the
        // count to 3 and turns the proxy Failed, noting the limit in its information. A negative
        // limit or a missing configuration sets no limit.
        if (maxTries >= 0 && result == pending && proxy->GetFailureCount() >= maxTries) {
            outcome.information =
                KaPaxStr::String_t((" MAX_RECONNECT_TRIES attempted " + outcome.information.Std()).c_str());
            result = failed;
        }
    } else if (result == opened) {
        // An opened connection clears the failure count and records the originator ID and client
        // application name the attempt reported.
        proxy->SetFailureCount(0);
        proxy->SetOriginatorID(outcome.originatorId);
        proxy->SetClientAppName(outcome.clientAppName);
    }
    // Empty information keeps what the proxy already held.
    if (!outcome.information.IsEmpty()) proxy->SetStatusInformation(outcome.information);
    // Read before SetStatus below replaces the state, which would erase the removal mark.
    const bool dropped = Is(proxy, RCProxyStatus::ToBeRemoved);
    RcStatusEntry status;
    status.state = result;
    status.text = KaPaxArray::CharArray_t(outcome.reason.c_str());
    proxy->SetStatus(status);
    if (result == failed && config && config->GenerateEventForFailedNodes()) {
        // A failed event is only traced, so the removal below still happens.
        try {
            proxy->SendFailureEvent(KaPaxStr::String_t(config->GetOwnHost()), outcome.reason);
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetRcTracer, 1, "RACEstablisherEx: failure event not written: " << e);
        }
    }
    if (dropped) RemoveRCProxy(proxy->GetKey());
}

}  // namespace KaNuvRc
