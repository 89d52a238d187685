/*
 * Routes request paths to registered URIHandler objects and serves HTTP servers in socket-set or
 * pipelining mode, a choice fixed at construction. Register and Deregister swap DisHandlerUse
 * entries under handlerMapMutex_. Outside that lock, they retire the replaced entry through
 * RemoveAndWait and then Detach. GetURIHandler tries the info-page prefix, the reverse-channel
 * path, the default handler, and then the longest registered prefix. Unless CBMODE is on, it
 * rewrites the URI relative to the matched prefix. The Dispatcher handle forwards each call to
 * DispatcherImpl.
 */
#include "KaNuvHttp/Dispatcher.h"
#include <string_view>
#include <utility>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/dispatcher/BrokerRegistration.h"
#include "KaNuvHttp/dispatcher/DisInfoHandler.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/RequestPath.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// The process-wide dispatcher and its lock, made on first use and kept to the end.
struct GlobalDispatcher {
    KaPaxThread::Mutex_t mutex;
    Dispatcher dispatcher;
};

GlobalDispatcher& Global() {
    // The object is never deleted, so it is not destroyed at static destruction time.
    static GlobalDispatcher* global = new GlobalDispatcher;
    return *global;
}

bool EqualsIgnoreCase(const KaPaxStr::String_t& value, std::string_view expected) {
    // Only the value is lowered, so expected must be given in lowercase to ever match.
    return value.ToLower().View() == expected;
}

// The key a handler's path is stored under: it begins and ends with '/' (app becomes /app/).
std::string RegistryKey(std::string path) {
    // An empty path becomes "/". A path that already has both slashes is returned unchanged.
    if (path.empty() || path.back() != '/') path += '/';
    if (path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

// The next shorter prefix to try: /a/b/ gives /a/, /a/ gives /, / gives "".
void ShortenPrefix(std::string& p) {
    if (p.size() <= 1) {
        p.clear();
        return;
    }
    // The search starts before the trailing '/'. For /a/b/ (size 5) it searches from index 3,
    // finds the slash at 2 and keeps "/a/". A path without a leading '/' such as "ab/" finds none
    // and clears.
    const size_t slash = p.rfind('/', p.size() - 2);
    if (slash == std::string::npos)
        p.clear();
    else
        p.resize(slash + 1);
}

}  // namespace

DispatcherImpl::DispatcherImpl(const KaPaxConfig::Configuration_t& config, bool multiThreadAware, bool appThread)
    : serverMutex_(), config_(config), multiThreadAware_(multiThreadAware), appThread_(appThread) {
    NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher constructor");
    // Both values compare case-insensitively, so "True" or "PIPELINING" count. ConfigUpdated
    // refuses a later change to either value.
    cbMode_ = EqualsIgnoreCase(config.GetAttrValue("CBMODE"), "true");
    pipelining_ = EqualsIgnoreCase(config.GetAttrValue("OPTIMIZATION"), "pipelining");
    // Pipelining mode has no server pool, so every use of serverPool_ either checks it or sits in
    // a branch that pipelining_ rules out.
    if (!pipelining_) serverPool_ = std::make_unique<DisServerPool>();
    infoPages_ = std::make_unique<DisInfoHandler>(config, this, InfoPagePrefix);
    // infoPages_ owns the info handler, and infoHandler_ is the atomic pointer that GetURIHandler
    // reads without the registry lock.
    infoHandler_.store(infoPages_.get());
}

DispatcherImpl::~DispatcherImpl() {
    NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher destructor");
    // Failures are swallowed so that the destructor never throws.
    try {
        KaPaxThread::MutexLock_t lock(handlerMapMutex_);
        // Unlike Retire, the destructor detaches each remaining handler without RemoveAndWait on
        // its entry.
        for (auto& [key, entry] : handlerMap_) entry->GetHandler()->Detach();
        handlerMap_.clear();
    } catch (...) {
    }
    try {
        serverPool_.reset();
    } catch (...) {
    }
}

void DispatcherImpl::DestroyThis() { delete this; }

void DispatcherImpl::Retire(const HandlerEntry& entry) {
    // An empty entry, such as when nothing was replaced, does nothing.
    if (!entry) return;
    entry->RemoveAndWait();
    entry->GetHandler()->Detach();
}

// With only set, the handler becomes the default that takes every request outside the info pages
// and the reverse-channel path, and a null handler clears it. Without only, a null handler is
// ignored.
void DispatcherImpl::Register(URIHandler* handler, bool only) {
    HandlerEntry old;
    {
        KaPaxThread::MutexLock_t lock(handlerMapMutex_);
        if (only) {
            HandlerEntry entry;
            if (handler) {
                NUV_TRACE(GetHttpDispTracer, 9,
                          "Dispatcher::Register(): Registering: " << handler->GetURI() << " as only");
                // The default handler runs without a lock.
                entry = std::make_shared<DisHandlerUse>(handler, false);
                handler->Attach();
            }
            old = std::exchange(defaultHandler_, std::move(entry));
        } else if (handler) {
            const char* uri = handler->GetURI();
            std::string path = uri ? uri : "";
            // As with the default handler's false, the flag says whether the entry's calls take
            // its lock. Here it is set for handlers that are not thread-aware.
            auto entry = std::make_shared<DisHandlerUse>(handler, !handler->GetThreadAwareFlag());
            if (path == RcServerPath) {
                NUV_TRACE(GetHttpDispTracer, 9,
                          "Dispatcher::Register(): Registering: " << path.c_str() << " as reverse channel handler");
                old = std::exchange(rcPathHandler_, std::move(entry));
            } else {
                // Registering a second handler under the same key replaces the first, which is
                // then retired. operator[] creates the slot when it is absent.
                old = std::exchange(handlerMap_[RegistryKey(std::move(path))], std::move(entry));
            }
            handler->Attach();
        }
    }
    // Outside the registry's lock: routing goes on while the replaced handler's calls end.
    Retire(old);
}

void DispatcherImpl::Deregister(URIHandler* handler) {
    if (!handler) return;
    HandlerEntry old;
    {
        KaPaxThread::MutexLock_t lock(handlerMapMutex_);
        const char* uri = handler->GetURI();
        std::string path = uri ? uri : "";
        // The entry is found by the handler's path, not by its identity, so whatever handler is
        // registered on that path is removed.
        if (path.empty() || path.back() != '/') path += '/';
        if (path == RcServerPath) {
            old = std::exchange(rcPathHandler_, nullptr);
        } else {
            auto it = handlerMap_.find(RegistryKey(std::move(path)));
            // A path that is not in the map returns without retiring anything.
            if (it == handlerMap_.end()) return;
            NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher::Deregister(): Deregistering: " << uri);
            old = std::move(it->second);
            handlerMap_.erase(it);
        }
    }
    Retire(old);
}

// Returns the handler for path and sets lock to the mutex the caller must hold, or null when none
// is needed. isDefault is only ever set to true, so the caller initialises it. When use is given,
// it receives a copy of the entry, which keeps the entry alive after the registry lock is
// released.
URIHandler* DispatcherImpl::GetURIHandler(std::string_view path, KaPaxThread::Mutex_t*& lock, KaPaxNet::URI_t& uri,
                                          bool& isDefault, std::shared_ptr<DisHandlerUse>* use) {
    // The thread's own, kept between requests: a long path costs no allocation per look-up.
    thread_local std::string p;
    p.assign(path);
    // Example: "/app/x" becomes "/app/x/". The prefix loop then tries /app/x/, /app/ and / in
    // turn, each in RegistryKey form.
    if (p.empty() || p.back() != '/') p += '/';
    // The info pages are checked before any routing, so no registered handler can shadow them. On
    // this path lock and use are left as the caller set them.
    if (p.starts_with(InfoPagePrefix)) {
        NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher::GetURIHandler() Returning default info handler.");
        return infoHandler_.load();
    }
    lock = nullptr;
    HandlerEntry found;
    size_t keyLength = 0;
    {
        KaPaxThread::MutexLock_t mapLock(handlerMapMutex_);
        // The reverse-channel and default handlers return with lock null and the URI unchanged.
        if (p == RcServerPath && rcPathHandler_) {
            NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher::GetURIHandler() Returning reverse   channel handler.");
            if (use) *use = rcPathHandler_;
            return rcPathHandler_->GetHandler();
        }
        if (defaultHandler_) {
            NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher::GetURIHandler() Returning default Handler");
            isDefault = true;
            if (use) *use = defaultHandler_;
            return defaultHandler_->GetHandler();
        }
        NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher::GetURIHandler() Looking up URIHandler for " << p.c_str());
        for (; !p.empty(); ShortenPrefix(p)) {
            auto it = handlerMap_.find(p);
            if (it != handlerMap_.end()) {
                found = it->second;
                keyLength = p.size();
                break;
            }
        }
    }
    // When no key matches, not even "/", the result is null.
    if (!found) {
        NUV_TRACE(GetHttpDispTracer, 9, "DispatcherImpl: No URIHandler found");
        return nullptr;
    }
    // When the dispatcher is not thread-aware, every routed call shares globalHandlerMutex_.
    // Otherwise each call takes the entry's own lock.
    lock = multiThreadAware_ ? found->GetLock() : &globalHandlerMutex_;
    if (use) *use = found;
    // In CBMODE the URI keeps the full request path.
    if (cbMode_) return found->GetHandler();
    // keyLength counts the key's trailing '/'. Example: path "/app/x" with key "/app/" (length 5)
    // leaves "x", giving "/x". Path "/app" with the same key is shorter than 5 and gives "/".
    MakeRelative(uri, path, keyLength);
    NUV_TRACE(GetHttpDispTracer, 9, "Dispatcher::GetURIHandler() Found URIHandler");
    return found->GetHandler();
}

KaPaxNet::URI_t DispatcherImpl::Relative(const KaPaxNet::URI_t& uri, const std::string& path, size_t keyLength) {
    KaPaxNet::URI_t relative = uri;
    MakeRelative(relative, path, keyLength);
    return relative;
}

void DispatcherImpl::MakeRelative(KaPaxNet::URI_t& uri, std::string_view path, size_t keyLength) {
    const std::string_view rest = path.size() > keyLength ? path.substr(keyLength) : std::string_view();
    // Composed in the thread's own text and parsed into the URI's storage: no allocation per request.
    thread_local std::string text;
    text.clear();
    if (!uri.GetScheme().IsEmpty()) text.append(uri.GetScheme().View()).append(":");
    if (!uri.GetHost().IsEmpty()) {
        text.append("//");
        if (!uri.GetUserInfo().IsEmpty()) text.append(uri.GetUserInfo().View()).append("@");
        // A host that contains ':' is an IPv6 literal and gets its brackets back.
        const bool literal = uri.GetHost().View().find(':') != std::string_view::npos;
        if (literal) text.append("[");
        text.append(uri.GetHost().View());
        if (literal) text.append("]");
        if (!uri.GetPort().IsEmpty()) text.append(":").append(uri.GetPort().View());
    }
    if (rest.empty())
        text.append("/");
    else {
        if (rest.front() != '/') text.append("/");
        // The routed path is decoded; the URI holds it escaped again.
        RequestPath::AppendEncoded(rest, text);
    }
    if (!uri.GetQuery().IsEmpty()) text.append("?").append(uri.GetQuery().View());
    if (!uri.GetFragment().IsEmpty()) text.append("#").append(uri.GetFragment().View());
    uri.Assign(std::string_view(text.c_str()));
}

bool DispatcherImpl::AddServer(const HttpServer& server, const Dispatcher::Options& options,
                               const KaPaxThread::Thread_t::Options_t& threadOptions) {
    if (pipelining_) {
        // A duplicate server is refused and traced inside AddPipeliningServer, which returns true
        // when the same server object is added again.
        if (!AddPipeliningServer(server, threadOptions)) return false;
    } else if (!serverPool_->AddServer(server, Dispatcher(this), cbMode_, threadOptions)) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "DispatcherImpl: another server with port " << server->GetPort() << " and bind address "
                                                              << server->GetBindAddress().c_str()
                                                              << " is served already. Not added.");
        return false;
    }
    // Broker registration follows only a successful add. It covers the paths in the map at this
    // point; the reverse-channel and default handlers are not among them.
    if (options.RegisterWithCb()) RegisterAllPaths(server, options);
    if (!pipelining_) CheckRcProxy(server);
    return true;
}

bool DispatcherImpl::AddServer(const HttpServer& server, bool registerWithCb,
                               const KaPaxThread::Thread_t::Options_t& threadOptions) {
    return AddServer(server, Dispatcher::Options().RegisterWithCb(registerWithCb), threadOptions);
}

void DispatcherImpl::RegisterAllPaths(const HttpServer& server, const Dispatcher::Options& options) {
    // The paths are copied under the lock and registered after it: routing takes that lock,
    // and a broker that does not answer would hold up every request.
    std::vector<KaPaxArray::CharArray_t> paths;
    {
        KaPaxThread::MutexLock_t lock(handlerMapMutex_);
        for (const auto& entry : handlerMap_) paths.push_back(entry.first);
    }
    RegisterPaths(paths, {server}, options);
}

void DispatcherImpl::RegisterPaths(const std::vector<KaPaxArray::CharArray_t>& paths,
                                   const std::vector<HttpServer>& servers, const Dispatcher::Options& options) {
    const BrokerRegistration* broker = BrokerRegistration::Get();
    // Without a broker client, nothing is registered and no error is raised.
    if (!broker) {
        NUV_TRACE(GetHttpDispTracer, 1, "DispatcherImpl: no broker client to register the paths with");
        return;
    }
    for (const HttpServer& server : servers) {
        for (const auto& path : paths) {
            NUV_TRACE(GetHttpDispTracer, 9,
                      "DispatcherImpl: registering " << path.c_str() << " with the broker for port "
                                                     << HttpServer(server)->GetPort());
            try {
                broker->Register(path, server, options.GetAuthenticationMethod());
            } catch (const KaPaxMsg::Exception_t& e) {
                // The server serves the path all the same; only the broker does not know it.
                NUV_TRACE(GetHttpDispTracer, 1, "DispatcherImpl: registering " << path.c_str() << " failed: " << e);
            }
        }
    }
}

void DispatcherImpl::RemoveServer(const HttpServer& server) {
    RemoveRcServer(server);
    if (pipelining_) StopPipeliningServers(&server);
    if (serverPool_) serverPool_->RemoveServer(server);
}

void DispatcherImpl::RemoveAllServers() {
    ReleaseRcHandler();
    if (pipelining_) StopPipeliningServers(nullptr);
    if (serverPool_) serverPool_->RemoveAllServers();
}

// Unlike RemoveAllServers, this keeps the reverse-channel handler.
void DispatcherImpl::CloseAllServer() {
    if (pipelining_) StopPipeliningServers(nullptr);
    if (serverPool_) serverPool_->Close();
}

// All four locks are taken in this order. Any other path that takes more than one of them must
// keep the same order to avoid a deadlock. When either mode parameter has changed, the old
// configuration stays and the result is false.
bool DispatcherImpl::ConfigUpdated(const KaPaxConfig::Configuration_t& config) {
    KaPaxThread::MutexLock_t serverLock(serverMutex_);
    KaPaxThread::MutexLock_t globalLock(globalHandlerMutex_);
    KaPaxThread::MutexLock_t mapLock(handlerMapMutex_);
    KaPaxThread::MutexLock_t queueLock(queueMutex_);
    if (EqualsIgnoreCase(config.GetAttrValue("OPTIMIZATION"), "pipelining") != pipelining_) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "Dispatcher: the OPTIMIZATION parameter has been changed. "
                  "This parameter cannot be updated during runtime. Exiting...");
        return false;
    }
    if (EqualsIgnoreCase(config.GetAttrValue("CBMODE"), "true") != cbMode_) {
        NUV_TRACE(GetHttpDispTracer, 1,
                  "Dispatcher: the CBMODE parameter has been changed. "
                  "This parameter cannot be updated during runtime. Exiting...");
        return false;
    }
    config_ = config;
    infoPages_->ConfigUpdated(config);
    return true;
}

bool DispatcherImpl::ConfigUpdated(const HttpServer& server) {
    // In pipelining mode there is no pool, so a server's configuration update returns false.
    return serverPool_ ? serverPool_->ConfigUpdated(server) : false;
}

// The pipelining servers are the keys of serverMap_, copied under serverMutex_, while the pool
// gives its own list. The broker is called only after the lock is released.
void DispatcherImpl::RegisterWithCb(const KaPaxArray::CharArray_t& path, const Dispatcher::Options& options) {
    std::vector<HttpServer> servers;
    if (pipelining_) {
        KaPaxThread::MutexLock_t lock(serverMutex_);
        for (const auto& entry : serverMap_) servers.push_back(entry.first);
    } else if (serverPool_) {
        servers = serverPool_->GetServers();
    }
    RegisterPaths({path}, servers, options);
}

Dispatcher::Dispatcher(const KaPaxConfig::Configuration_t& config, bool multiThreadAware, bool appThread) {
    NUV_CREATE_IMPL(DispatcherImpl, HttpDisp, "DispatcherImpl::DispatcherImpl", config, multiThreadAware, appThread);
}

// Wraps an existing implementation; this is how the server pool and server handlers get a handle
// to this dispatcher.
Dispatcher::Dispatcher(DispatcherImpl* implementation) : Object(implementation) {}

Dispatcher::~Dispatcher() = default;

DispatcherImpl* Dispatcher::operator->() const noexcept { return static_cast<DispatcherImpl*>(impl); }

bool Dispatcher::AddServer(const HttpServer& server, bool registerWithCb) {
    return NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::AddServer()")
        ->AddServer(server, registerWithCb, KaPaxThread::Thread_t::Options_t());
}

bool Dispatcher::AddServer(const HttpServer& server, const Options& options) {
    return NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::AddServer()")
        ->AddServer(server, options, KaPaxThread::Thread_t::Options_t());
}

void Dispatcher::RemoveServer(const HttpServer& server) {
    NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::RemoveServer()")->RemoveServer(server);
}

void Dispatcher::RemoveAllServers() {
    NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::RemoveAllServers()")->RemoveAllServers();
}

void Dispatcher::Register(URIHandler* handler) {
    NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::Register()")->Register(handler, false);
}

void Dispatcher::Deregister(URIHandler* handler) {
    NUV_IMPL(DispatcherImpl, HttpDisp, "Dispatcher::Deregister()")->Deregister(handler);
}

// The dispatcher is made lazily under the global lock, from the "nuv.http" namespace of the
// process's resource group with HARG_ID set to that group. It is created thread-aware, without an
// application thread. A dispatcher set earlier through SetGlobalDispatcher is returned as it is.
Dispatcher Dispatcher::GetGlobalDispatcher() {
    GlobalDispatcher& g = Global();
    KaPaxThread::MutexLock_t lock(g.mutex);
    if (g.dispatcher.IsNull()) {
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        KaPaxConfig::Configuration_t configuration =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
        configuration.SetAttrValue("HARG_ID", group.c_str());
        g.dispatcher = Dispatcher(configuration, true, false);
    }
    return g.dispatcher;
}

void Dispatcher::SetGlobalDispatcher(const Dispatcher& dispatcher) {
    GlobalDispatcher& g = Global();
    KaPaxThread::MutexLock_t lock(g.mutex);
    // A null handle here makes the next GetGlobalDispatcher create a new dispatcher.
    g.dispatcher = dispatcher;
}

}  // namespace KaNuvHttp
