/*
 * Keeps the list of reverse-channel proxies configured for the server and reconciles it whenever
 * the channel list changes. The list is built from ';'-separated text. InitRCChannels parses that
 * text into RCProxyObject entries and drops unusable and duplicate ones. It keeps each existing
 * proxy that matches a new entry, so that proxy's state survives, and sends the rest through
 * RemoveProxyAt, which defers proxies whose connection attempt is still running. Every public
 * method takes mutex_, and removal closes an Opened proxy's channel through the dispatcher.
 * GetRCProxyListInfo writes a status report grouped by proxy state.
 */
#include "KaNuvRc/RCProxyList.h"
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvRc {

namespace {

using KaPaxStr::String_t;

// An entry whose port is not a TCP port (an empty one stays, as "h:,c" writes it), or that has more
// than four fields, names no proxy that a channel could reach: it is left out of the list.
bool UsableEntry(const String_t& entry, const RCProxyObject& proxy) {
    if (entry.GetLength() > RCProxyList::MaxEntryBytes) return false;
    const std::string& port = proxy.GetPort().Std();
    if (!port.empty()) {
        // More than five characters cannot be a port; five digits such as 65536 pass this check
        // and are caught by the range check below, as is 0.
        if (port.size() > 5) return false;
        for (const char c : port) {
            if (c < '0' || c > '9') return false;
        }
        // stoi cannot overflow here, since the text is at most five digits, all checked.
        const int number = std::stoi(port);
        if (number < 1 || number > 65535) return false;
    }
    // host:port,coreID,maxChannels at most.
    int commas = 0;
    // Commas separate port, core ID and max channels: "h:80,c,4" has two and is kept, while
    // "h:80,c,4,x" has three and is dropped.
    for (const char c : entry.Std()) commas += c == ',' ? 1 : 0;
    return commas <= 2;
}

// The Opened proxy's administration channel, closed through the dispatcher.
void CloseChannel(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server,
                  const RCProxyObject& proxy) {
    if (proxy.GetState() != Opened || dispatcher.IsNull()) return;
    // A failure to close is only traced, so the proxy is still removed from the list.
    try {
        dispatcher->RemoveRAConnection(server, proxy.GetKey());
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyList: closing the channel of " << proxy.GetKey().c_str() << ": " << e);
    }
}

}  // namespace

RCProxyList::RCProxyList(const KaNuvHttp::Dispatcher& dispatcher, const KaNuvHttp::HttpServer& server)
    : dispatcher_(dispatcher), server_(server) {
    // Without a server or its RC configuration the list starts empty.
    const RCProxyConfiguration* config = server_.IsNull() ? nullptr : server_->GetRCConfigObject();
    if (config) InitRCChannels(config->GetChannelList());
}

RCProxyList::~RCProxyList() {
    try {
        // Exceptions are swallowed because a destructor must not throw.
        RemoveAll();
    } catch (...) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyList: an exception while closing the proxies");
    }
}

void RCProxyList::SetRemoveListener(RemoveListener listener) {
    KaPaxThread::MutexLock_t lock(mutex_);
    removeListener_ = std::move(listener);
}

String_t RCProxyList::GetKeyList() {
    KaPaxThread::MutexLock_t lock(mutex_);
    String_t keys;
    // Each key is followed by ';', so proxies a:1 and b:2 give "a:1;b:2;"; InitRCChannels compares
    // the configuration text against this form.
    for (const auto& proxy : proxies_) keys += proxy->GetKey() + ";";
    return keys;
}

bool RCProxyList::Reload() {
    const RCProxyConfiguration* config = server_.IsNull() ? nullptr : server_->GetRCConfigObject();
    // A missing configuration reads as an empty list, which removes or marks every proxy unless
    // the list is already empty.
    return InitRCChannels(config ? config->GetChannelList() : String_t());
}

bool RCProxyList::InitRCChannels(const String_t& text) {
    KaPaxThread::MutexLock_t lock(mutex_);
    // Text identical to the current key list means nothing changed, and false reports that. Any
    // other text goes through the reconcile below, even text naming the same proxies in another
    // form; the matching proxies are then kept.
    if (text == GetKeyList()) return false;
    NUV_TRACE(GetRcTracer, 9, "RCProxyList::InitRCChannels() " << text.c_str());

    Proxies fresh;
    int start = 0;
    // The <= lets the piece after the last ';' be read: "a:1;b:2" gives "a:1" and "b:2", and a
    // trailing ';' gives one empty piece, which is skipped.
    while (start <= text.GetLength()) {
        int end = text.Find(';', start);
        if (end < 0) end = text.GetLength();
        const String_t piece = text.Mid(start, end - start).Trim();
        start = end + 1;
        if (piece.IsEmpty()) continue;
        auto proxy = std::make_unique<RCProxyObject>(piece);
        if (!UsableEntry(piece, *proxy)) {
            NUV_TRACE(GetRcTracer, 1, "RCProxyList: the proxy entry '" << piece.c_str() << "' names no proxy, ignored");
            continue;
        }
        bool known = false;
        // Duplicates by operator== (same port, and same core ID or matching host) keep only the
        // first entry.
        for (const auto& listed : fresh) known = known || *proxy == *listed;
        if (!known) fresh.push_back(std::move(proxy));
    }

    // A current proxy equal to a fresh one stays and consumes that fresh entry, so its state and
    // channel are kept. Unmatched current proxies go to RemoveProxyAt, which may only mark them.
    for (auto at = proxies_.begin(); at != proxies_.end();) {
        bool stays = false;
        for (auto it = fresh.begin(); it != fresh.end(); ++it) {
            if (**at == **it) {
                fresh.erase(it);
                stays = true;
                break;
            }
        }
        if (stays && (*at)->GetState() == ToBeRemoved) {
            // Listed again while its attempt still runs: the attempt's outcome is the proxy's
            // again. Left marked, the proxy would go when the attempt ends, though configured.
            (*at)->SetStatus({TryingToConnect, KaPaxArray::CharArray_t("Trying to connect ")});
        }
        // RemoveProxyAt returns the next position whether it erased the proxy or only marked it.
        at = stays ? std::next(at) : RemoveProxyAt(at, "Config Updated. Trying to Close connection");
    }
    // Only fresh entries that matched no current proxy remain to be appended, each starting
    // Pending.
    proxies_.splice(proxies_.end(), fresh);
    return true;
}

bool RCProxyList::RemoveProxy(const String_t& key) {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (auto at = proxies_.begin(); at != proxies_.end(); ++at) {
        if ((*at)->GetKey() == key) {
            RemoveProxyAt(at, "Config Updated. 1 Trying to Close connection");
            return true;
        }
    }
    return false;
}

// A proxy already ToBeRemoved is left alone, and one TryingToConnect is only marked so its running
// attempt can finish. Any other proxy is closed, reported to the listener and erased. The position
// after the proxy is returned in every case.
RCProxyList::Proxies::iterator RCProxyList::RemoveProxyAt(Proxies::iterator at, const char* markText) {
    RCProxyObject& proxy = **at;
    switch (proxy.GetState()) {
        case ToBeRemoved: return std::next(at);
        case TryingToConnect: proxy.SetStatus({ToBeRemoved, KaPaxArray::CharArray_t(markText)}); return std::next(at);
        default: break;
    }
    NUV_TRACE(GetRcTracer, 9, "RCProxyList: removing the proxy " << proxy.GetKey().c_str());
    CloseChannel(dispatcher_, server_, proxy);
    // The listener gets the iterator before erase invalidates it.
    if (removeListener_) removeListener_(at);
    return proxies_.erase(at);
}

void RCProxyList::RemoveAll() {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (auto at = proxies_.begin(); at != proxies_.end();) {
        // No listener here: the owner that holds a position is going away with the list.
        CloseChannel(dispatcher_, server_, **at);
        at = proxies_.erase(at);
    }
}

void RCProxyList::GetRCProxyListInfo(const KaPaxIo::OutputStream_t& out, bool unused, bool verbose) {
    (void)unused;
    KaPaxThread::MutexLock_t lock(mutex_);
    // One group per state, in RCProxyStatus order, and the additional information.
    std::string groups[ToBeRemoved + 1];
    std::string additional;
    for (const auto& proxy : proxies_) {
        const int state = proxy->GetState();
        const KaNuvHttp::RcStatusEntry status = proxy->GetStatus();
        std::string line = "  " + proxy->GetKey().Std() + " \t";
        if (state == Opened) {
            line += std::string(proxy->GetOriginatorID().View()) + "  " +
                    std::string(proxy->GetClientAppName().View()) + "  ";
        }
        line += status.text.View();
        if (state != Opened) line += " (" + std::to_string(proxy->GetFailureCount()) + ")";
        line += std::string(" \t") + proxy->GetStatusTime();
        // Proxies with an attempt in progress show its duration in brackets.
        if (state == TryingToConnect || state == ToBeRemoved) {
            line += " [" + std::to_string(proxy->GetAttemptDuration()) + " ms]\n";
        } else {
            line += "  " + std::to_string(proxy->GetAttemptDuration()) + " ms\n";
        }
        if (state >= Opened && state <= ToBeRemoved) groups[state] += line;
        // Detail goes only to proxies that have failed at least once and are Failed, Pending or
        // still trying.
        if (verbose && proxy->GetFailureCount() > 0 &&
            (state == Failed || state == Pending || state == TryingToConnect)) {
            additional += "  " + proxy->GetKey().Std() + "\t" + std::string(status.text.View()) + "\n" + "  " +
                          proxy->GetStatusInformation().Std() + "\n\n";
        }
    }

    std::string heading;
    if (!server_.IsNull()) {
        const RCProxyConfiguration* config = server_->GetRCConfigObject();
        if (config) heading = std::string(config->GetOwnHost().View());
        const KaPaxArray::CharArray_t group = server_->GetConfigObject()->GetResourceGroup();
        if (!group.IsEmpty()) heading += "  " + std::string(group.View());
    }
    heading += "  :\n";

    struct Titled {
        int state;
        const char* title;
    };
    // Groups are written in this order and empty ones are skipped; ToBeRemoved proxies get the
    // heading with no title.
    static constexpr Titled Order[] = {{Opened, " Opened from "},
                                       {TryingToConnect, " Trying to connect from "},
                                       {Pending, " Pending from "},
                                       {Failed, " Failed from "},
                                       {ToBeRemoved, ""}};
    std::string text;
    for (const Titled& t : Order) {
        if (groups[t.state].empty()) continue;
        text += t.title + heading + groups[t.state] + "\n";
    }
    if (!additional.empty()) {
        text += " Additional Status Information for RCProxies from " + heading + additional + "\n";
    } else if (!groups[Failed].empty()) {
        text += "For more details on failed RCPs, use \"-verbose -status\" option with this command.\n";
    }
    out.Write(text.data(), static_cast<int>(text.size()));
}

}  // namespace KaNuvRc
