/*
 * Hands out the proxies of the list one at a time, round-robin, starting from a cursor that names
 * the proxy to try next. The cursor is changed under mutex_ in every path shown. The constructor
 * and ReloadConfig reset it to the first proxy. The remove listener moves it past a proxy leaving
 * the list. GetNextRCChannelToEstablish moves it past the proxy it returns. Establish and
 * ReloadConfig run the base class's work under the same mutex.
 */
#include "KaNuvRc/SequentialRACEstablisher.h"
#include <algorithm>
#include <memory>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvRc/RCProxyStatus.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvRc {

// The cursor starts at the first proxy, or is null for an empty list.
SequentialRACEstablisher::SequentialRACEstablisher(const KaNuvHttp::Dispatcher& dispatcher,
                                                   const KaNuvHttp::HttpServer& server)
    : RACEstablisherEx(dispatcher, server) {
    KaPaxThread::MutexLock_t lock(mutex_);
    const RCProxyList::Proxies& proxies = list_.GetProxies();
    cursor_ = proxies.empty() ? nullptr : proxies.front().get();
    // Proxies leave the list only under the mutex (reloads and removals): so does the cursor move.
    list_.SetRemoveListener([this](RCProxyList::Proxies::iterator at) { ProxyLeaving(at); });
}

SequentialRACEstablisher::~SequentialRACEstablisher() {
    NUV_TRACE(GetRcTracer, 9, "SequentialRACEstablisher: deleted");
}

// Runs the base class's Establish under mutex_, the lock that guards the cursor.
void SequentialRACEstablisher::Establish() {
    KaPaxThread::MutexLock_t lock(mutex_);
    RACEstablisherEx::Establish();
}

// After a reload the old cursor may name a proxy that is no longer listed, so it restarts at the
// first proxy. The base result is returned unchanged.
bool SequentialRACEstablisher::ReloadConfig() {
    KaPaxThread::MutexLock_t lock(mutex_);
    const bool result = RACEstablisherEx::ReloadConfig();
    const RCProxyList::Proxies& proxies = list_.GetProxies();
    cursor_ = proxies.empty() ? nullptr : proxies.front().get();
    return result;
}

// Called for the proxy about to leave. Only a cursor on that proxy moves, to the next one,
// wrapping to the front. Example: proxies A, B, C with the cursor on C; C leaves, the step wraps
// to A, and A is tried next.
void SequentialRACEstablisher::ProxyLeaving(RCProxyList::Proxies::iterator at) {
    if (at->get() != cursor_) return;
    RCProxyList::Proxies& proxies = list_.GetProxies();
    ++at;
    if (at == proxies.end()) at = proxies.begin();
    // The only proxy leaves: nothing left to point at.
    cursor_ = at->get() == cursor_ ? nullptr : at->get();
}

// Searches once round the list, starting at the cursor, for a Pending proxy. It marks that proxy
// TryingToConnect and moves the cursor past it. It returns null when stopping, when the list is
// empty, when the cursor is null, or when no proxy is Pending.
RCProxyObject* SequentialRACEstablisher::GetNextRCChannelToEstablish(int& waitMs) {
    KaPaxThread::MutexLock_t lock(mutex_);
    waitMs = 0;
    RCProxyList::Proxies& proxies = list_.GetProxies();
    if (state_ == State::Stopping || proxies.empty() || !cursor_) return nullptr;
    auto start = std::find_if(proxies.begin(), proxies.end(),
                              [this](const std::unique_ptr<RCProxyObject>& p) { return p.get() == cursor_; });
    // A cursor that no longer designates a proxy of the list starts the rotation again.
    if (start == proxies.end()) start = proxies.begin();
    auto at = start;
    do {
        RCProxyObject* proxy = at->get();
        ++at;
        if (at == proxies.end()) at = proxies.begin();
        if (proxy->GetStatus().state != static_cast<int>(RCProxyStatus::Pending)) continue;
        KaNuvHttp::RcStatusEntry trying;
        trying.state = static_cast<int>(RCProxyStatus::TryingToConnect);
        trying.text = KaPaxArray::CharArray_t("Trying to connect ");
        proxy->SetStatus(trying);
        cursor_ = at->get();
        RCProxyConfiguration* config = Configuration();
        if (proxy->GetFailureCount() > 0 && config) {
            // The retry interval is taken in seconds. Example: interval 5 gives 5000 ms. With the
            // last attempt 2000 ms ago the wait is 3000. With the last attempt 7000 ms ago the
            // wait is a full 5000 again.
            const long long interval = static_cast<long long>(config->GetRetryInterval()) * 1000;
            const long long elapsed = KaNuvHttp::GetCurrentTimeMillis() - proxy->GetLastAttemptTime();
            const long long wait = elapsed > interval ? interval : interval - elapsed;
            // A clock set back makes no wait longer than one interval.
            waitMs = static_cast<int>(std::clamp(wait, 0LL, std::min(interval, 2147483647LL)));
        }
        return proxy;
    } while (at != start);
    return nullptr;
}

}  // namespace KaNuvRc
