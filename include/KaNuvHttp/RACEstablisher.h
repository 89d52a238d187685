// The establisher of one server's reverse administration channels: it keeps a channel open to each
// proxy of the server's reverse-channel configuration through a small pool of worker threads, and
// answers for the proxies' states. The reverse-channel server handler owns one per managed server;
// it stops an establisher before deleting it. The interface sits with that handler, which drives
// it; the reverse channels above the HTTP layer implement it.
#pragma once
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRc {

class RACEstablisher {
public:
    // What RetryFailedRAChannels answers: failed proxies were marked for a new attempt, or none had failed.
    static constexpr int RetryStarted = 0;
    static constexpr int RetryNothingFailed = 11;

    RACEstablisher() = default;
    RACEstablisher(const RACEstablisher&) = delete;
    RACEstablisher& operator=(const RACEstablisher&) = delete;
    // Forgets the workers without stopping them: call Stop first.
    virtual ~RACEstablisher() = default;

    // Starts a worker per pending proxy, within the configured bounds on worker threads.
    virtual void Establish() = 0;
    // Tells every worker to stop and waits until they have left; a worker inside an attempt ends the
    // attempt first, a waiting one is woken at once. No attempt starts afterwards.
    virtual void Stop() = 0;
    // The proxies' status report, grouped by state; `verbose` adds the failures' details.
    virtual void GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) = 0;
    // Rebuilds the proxy list from the server's reverse-channel configuration (proxies that stay keep
    // their state) and starts workers. True.
    virtual bool ReloadConfig() = 0;
    // Sets the status of the proxy with that key ("host:port"); false when none has it.
    virtual bool SetRCChannelStatus(KaPaxStr::String_t key, KaNuvHttp::RcStatusEntry status) = 0;
    // The status of the proxy with that key; {Failed, "Not found / Unknown Proxy "} when none has it.
    virtual KaNuvHttp::RcStatusEntry GetRCChannelStatus(KaPaxStr::String_t key) = 0;
    // Makes every failed proxy pending again and starts workers: RetryStarted, or RetryNothingFailed.
    virtual int RetryFailedRAChannels() = 0;
};

}  // namespace KaNuvRc
