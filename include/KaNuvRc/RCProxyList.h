// The ordered list of reverse-channel proxies of one server's establisher: rebuilt from the
// server's configuration without losing the state of the proxies that stay, and the text status
// report of all of them. The establisher that owns it walks and changes the proxies directly,
// holding its own mutex, which it takes before the list's.
#pragma once
#include <functional>
#include <list>
#include <memory>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvRc {

class RCProxyList {
public:
    // An entry longer than this names no proxy and is left out.
    static constexpr int MaxEntryBytes = 1024;

    using Proxies = std::list<std::unique_ptr<RCProxyObject>>;
    // Told of each proxy just before it leaves the list, so that a position held in it can move on.
    using RemoveListener = std::function<void(Proxies::iterator)>;

    // Builds the list from the server's reverse-channel configuration (empty when it has none).
    RCProxyList(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server);
    RCProxyList(const RCProxyList&) = delete;
    RCProxyList& operator=(const RCProxyList&) = delete;
    // Closes the channels of Opened proxies and frees all proxies.
    ~RCProxyList();

    // Rebuilds the list from ";"-separated entries unless they equal the current key list: proxies
    // equal to an entry stay with their state, the others leave (a proxy being tried is only
    // marked ToBeRemoved), new entries go to the end in order. True when it rebuilt.
    bool InitRCChannels(const KaPaxStr::String_t& text);
    // InitRCChannels with the server configuration's current channel list.
    bool Reload();
    // Each proxy's key followed by ";", in list order.
    KaPaxStr::String_t GetKeyList();
    // The proxy with that key leaves the list (its channel closed when Opened), or is marked
    // ToBeRemoved while it is being tried. False when no proxy has that key.
    bool RemoveProxy(const KaPaxStr::String_t& key);
    // The status report, grouped by state; `verbose` adds the failure details. The second
    // argument is not used.
    void GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool unused, bool verbose);

    // The proxies, for the owner's walks under its own mutex (or the list's).
    Proxies& GetProxies() { return proxies_; }
    KaPaxThread::Mutex_t& GetMutex() { return mutex_; }
    void SetRemoveListener(RemoveListener listener);

private:
    // Under mutex_: a proxy being tried is marked with `markText`, otherwise it leaves the list.
    // The position after the removed one, or `at`'s successor when it stays.
    Proxies::iterator RemoveProxyAt(Proxies::iterator at, const char* markText);
    void RemoveAll();

    Proxies proxies_;
    KaPaxThread::Mutex_t mutex_{true};
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    RemoveListener removeListener_;
};

}  // namespace KaNuvRc
