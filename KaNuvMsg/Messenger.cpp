// The messenger: its construction (client, dispatcher, server, URI handler, broker registration,
// addresses), handler and reply-handler registration, the "messenger" information module, and
// the handle's forwarders.
#include "KaNuvMsg/Messenger.h"
#include <strings.h>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include "KaNuvCb/CBOptions.h"
#include "KaNuvCb/CBPort.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/OutgoingMsgImpl.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvMsg {

namespace {

// The name and version a messenger reports: its options', else the configuration's, else fall-backs.
KaPaxArray::CharArray_t ConfiguredName(const KaPaxConfig::Configuration_t& config) {
    // Each fall-back takes over only when the value before it is empty: APP_NAME, then the
    // configuration's namespace, then the application's own name.
    KaPaxStr::String_t name = config.GetValue("APP_NAME");
    if (name.IsEmpty()) name = config.GetNamespace();
    if (name.IsEmpty()) name = KaPaxRuntime::App_t::GetName();
    return name.ToCharArray();
}

// Takes `basePath` back from the broker, waiting at most MessengerImpl::DeregisterWaitMs: a broker
// that was stopped or does not answer would otherwise hold the end of its owner for the client's
// whole read time-out. The call goes on by itself when the wait ends first; it holds only its copy
// of the path.
void DeregisterWithin(const KaPaxArray::CharArray_t& basePath) {
    // The promise is shared with the detached thread, so that thread can still set it after this
    // function has returned and the future is gone.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    std::thread([path = KaPaxArray::CharArray_t(basePath), done] {
        // Quietly keeps a failing Deregister from skipping set_value, so the wait below ends early
        // on failure as well as on success.
        KaNuvCore::Quietly([&] { KaNuvCb::Deregister(path); });
        done->set_value();
    }).detach();
    // A time-out only writes a trace; the function returns either way and reports no outcome to
    // its caller.
    if (result.wait_for(std::chrono::milliseconds(MessengerImpl::DeregisterWaitMs)) != std::future_status::ready)
        NUV_TRACE(GetMsgTracer, 1,
                  "MessengerImpl: the broker did not take back " << basePath.c_str() << " within "
                                                                 << MessengerImpl::DeregisterWaitMs << " ms");
}

// APP_VERSION, else MessengerImpl::DefaultVersion; unlike the name, there is no second
// configuration fall-back.
KaPaxArray::CharArray_t ConfiguredVersion(const KaPaxConfig::Configuration_t& config) {
    KaPaxStr::String_t version = config.GetValue("APP_VERSION");
    if (version.IsEmpty()) version = MessengerImpl::DefaultVersion;
    return version.ToCharArray();
}

// The server's configuration: `config` itself, or a copy bound to "localhost" for local receipt only.
KaPaxConfig::Configuration_t ServerConfig(const KaPaxConfig::Configuration_t& config, bool localOnly) {
    if (!localOnly) return config;
    KaPaxConfig::Configuration_t copy;
    // Copies the attributes by index; an index for which GetAttr yields nothing is left out of the
    // copy.
    for (int i = 0; i < config.GetAttrCount(); ++i) {
        KaPaxStr::String_t name, value;
        if (config.GetAttr(i, name, value)) copy.SetAttrValue(name, value);
    }
    // Set after the copy, so it overrides any SERVER_BIND_ADDR the configuration already had.
    copy.SetAttrValue("SERVER_BIND_ADDR", "localhost");
    return copy;
}

// Text for the information page; any value other than NONE and REMOTE reads "ALL".
const char* AuthenticationText(int method) {
    switch (method) {
        case Messenger::Options::NONE: return "NONE";
        case Messenger::Options::REMOTE: return "REMOTE";
        default: return "ALL";
    }
}

const char* BoolText(bool on) { return on ? "true" : "false"; }

}  // namespace

void Messenger::OptionsImpl::SetBasePath(const char* path) {
    std::string p(path ? path : "");
    // A leading slash is added when it is missing: null or "" gives "/", "orders" gives "/orders",
    // and "/orders" stays as it is.
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    basePath_ = KaPaxArray::CharArray_t(p);
}

MessengerImpl::MessengerImpl(const KaPaxConfig::Configuration_t& config, const Messenger::Options& options)
    : options_(options), dispatcher_(config, true, false) {
    Messenger::OptionsImpl* o = Messenger::OptionsImpl::GetImpl(options_);
    // With the global-client option the messenger shares the process-wide client; otherwise it
    // gets its own client built from config.
    client_ = o->GetGlobalClient() ? KaNuvHttp::HttpClient::GetGlobalClient() : KaNuvHttp::HttpClient(config);
    // Registered before the try, with infoRegistered_ set at once, so that both the catch and the
    // destructor take it back through DeregisterInfoModules.
    dispatcher_->Register(static_cast<KaNuvHttp::DisInfoModule*>(this));
    infoRegistered_ = true;
    try {
        dispatcher_->Register(&registry_);
        KaPaxArray::CharArray_t name = o->GetAppName();
        KaPaxArray::CharArray_t version = o->GetAppVersion();
        // Missing parts are filled in and written back into the options, so the information page
        // and later calls see the resolved name and version.
        if (name.IsEmpty() || version.IsEmpty()) {
            if (name.IsEmpty()) name = ConfiguredName(config);
            if (version.IsEmpty()) version = ConfiguredVersion(config);
            o->SetApplicationInfo(name.c_str(), version.c_str());
        }
        client_.SetApplicationInfo(name.c_str(), version.c_str());
        // The base path defaults to the name through SetBasePath: a name of "orders" gives
        // "/orders".
        if (o->GetBasePath().IsEmpty()) o->SetBasePath(name.c_str());
        NUV_TRACE(GetMsgTracer, 1, "MessengerImpl: base path='" << o->GetBasePath() << "'");
        // A send-only messenger stops here, with no server, URI handler, broker registration or
        // addresses; the destructor then skips removing the URI handler.
        if (o->SendOnly()) return;

        KaNuvCb::CBOptions cbOptions;
        // The messenger's authentication value is cast straight to the broker's enumeration, so
        // the two keep the same numbering.
        cbOptions.SetAuthenticationMethod(static_cast<KaNuvCb::CBOptions::Authenticate>(o->GetAuthenticationMethod()));
        // The default handler: every request but the information pages and the reverse-channel path.
        dispatcher_->Register(&uriHandler_, true);
        // With local receipt only, the server gets the copy bound to "localhost".
        server_ = KaNuvHttp::HttpServer(ServerConfig(config, o->LocalReceiptOnly()), "unknown");
        server_.SetApplicationInfo(name.c_str(), version.c_str());
        // The URI handler reads with the same time-out as the server's dispatcher configuration.
        uriHandler_.SetReadTimeout(server_->GetConfigObject()->GetDispReadTimeout());
        // Served from now on: the information pages answer at once, and a request for the
        // messenger's own paths that comes before its first handler waits for it (bounded) instead
        // of getting 404 (AwaitFirstHandler).
        dispatcher_.AddServer(server_, false);
        // Broker registration follows the dispatcher's AddServer, so the broker learns only of a
        // server that is already being served.
        if (o->RegisterWithCb()) KaNuvCb::Register(o->GetBasePath(), server_, cbOptions);
        // Last, because the address needs the server's port.
        CreateAddresses(config);
    } catch (...) {
        // No thread of the dispatcher, which may outlive this object, may call into it any more.
        EndFirstHandlerWaits();
        // Each clean-up step runs under its own Quietly so one failure does not stop the rest, and
        // the constructor's exception is rethrown unchanged.
        KaNuvCore::Quietly([&] { dispatcher_.RemoveAllServers(); });
        if (!server_.IsNull()) KaNuvCore::Quietly([&] { server_.Close(); });
        KaNuvCore::Quietly([&] { dispatcher_->Register(static_cast<KaNuvHttp::URIHandler*>(nullptr), true); });
        DeregisterInfoModules();
        throw;
    }
}

MessengerImpl::~MessengerImpl() {
    NUV_TRACE(GetMsgTracer, 1, "MessengerImpl::~MessengerImpl() destructor");
    // Before the wait below for the calls of the URI handler, some of which may wait for a handler.
    EndFirstHandlerWaits();
    // The dispatcher may outlive the messenger (a client thread holds it): no page may call a freed module.
    DeregisterInfoModules();
    const Messenger::OptionsImpl* o = Messenger::OptionsImpl::GetImpl(options_);
    KaNuvCore::Quietly([&] {
        // Broker deregistration waits at most MessengerImpl::DeregisterWaitMs; after it, the
        // servers are removed and the server is closed.
        if (o->DeregisterFromCb()) DeregisterWithin(o->GetBasePath());
        dispatcher_.RemoveAllServers();
        if (!server_.IsNull()) server_.Close();
    });
    // Nor may a request still under way reach the freed URI handler; this waits for those that run.
    if (!o->SendOnly())
        KaNuvCore::Quietly([&] { dispatcher_->Register(static_cast<KaNuvHttp::URIHandler*>(nullptr), true); });
    // Detached under mutex_, the lock that RegisterReplyHandler and Close also take; after Close
    // the pointer is null, so it gets no second Detach.
    KaNuvCore::Quietly([&] {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (replyHandler_) replyHandler_->Detach();
    });
}

void MessengerImpl::DestroyThis() { delete this; }

// Made idempotent by infoRegistered_: the constructor's catch and the destructor may both call it,
// but only the first call deregisters the two modules.
void MessengerImpl::DeregisterInfoModules() noexcept {
    if (!infoRegistered_) return;
    infoRegistered_ = false;
    KaNuvCore::Quietly([&] { dispatcher_->Deregister(static_cast<KaNuvHttp::DisInfoModule*>(this)); });
    KaNuvCore::Quietly([&] { dispatcher_->Deregister(static_cast<KaNuvHttp::DisInfoModule*>(&registry_)); });
}

void MessengerImpl::CreateAddresses(const KaPaxConfig::Configuration_t& config) {
    const Messenger::OptionsImpl* o = Messenger::OptionsImpl::GetImpl(options_);
    const KaPaxStr::String_t secure = config.GetValue("SECURE_COMM");
    const std::string scheme = strcasecmp(secure.c_str(), "ssl") == 0 ? "https://" : "http://";
    const std::string hostName = KaNuvHttp::IPCache::GetHostName().ToStdString();
    std::string path = o->GetBasePath().ToStdString();
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    baseAddress_ = KaPaxArray::CharArray_t(scheme + (o->LocalReceiptOnly() ? std::string("localhost") : hostName) +
                                           ":" + std::to_string(server_.GetPort()) + path);
    // The broker address always uses the host name, even with local receipt only, and it uses the
    // broker's port instead of the server's.
    cbAddress_ = KaPaxArray::CharArray_t(scheme + hostName + ":" + KaNuvCb::CBPort() + path);
}

KaPaxNet::URI_t MessengerImpl::GetBaseAddress() const { return KaPaxNet::URI_t(baseAddress_.c_str()); }

KaPaxNet::URI_t MessengerImpl::GetBaseCbAddress() const { return KaPaxNet::URI_t(cbAddress_.c_str()); }

void MessengerImpl::Register(MsgHandler* handler, bool registerWithCb, Messenger::Options::Authenticate mode) {
    // A null handler is ignored: nothing is traced or registered.
    if (!handler) return;
    const KaPaxArray::CharArray_t basePath = Messenger::OptionsImpl::GetImpl(options_)->GetBasePath();
    NUV_TRACE(GetMsgTracer, 1,
              "Messenger::Register() Messenger base path='" << basePath << "' Handler base path='"
                                                            << handler->GetBasePath() << "' Authenticate mode='"
                                                            << static_cast<int>(mode) << "'");
    // The registry builds the key from the messenger's base path and the handler's own path, and
    // the broker registration below uses that same key.
    const KaPaxStr::String_t key =
        registry_.Register(handler, static_cast<MsgHandler::AuthenticateMode>(mode), basePath);
    {
        // anyHandler_ is set under firstHandlerMutex_ before every waiter in AwaitFirstHandler is
        // woken; Deregister does not reset it.
        std::lock_guard<std::mutex> lock(firstHandlerMutex_);
        anyHandler_ = true;
    }
    firstHandlerChanged_.notify_all();
    if (registerWithCb)
        dispatcher_->RegisterWithCb(key.ToCharArray(), KaNuvHttp::Dispatcher::Options().SetAuthenticationMethod(mode));
}

MessengerImpl::FirstHandler MessengerImpl::AwaitFirstHandler(const std::string& path,
                                                             const KaNuvHttp::ServerConfig* config) {
    // A trailing slash is added so that the messenger's own root matches: with base path
    // "/orders", own is "/orders/", so "/orders" and "/orders/x" wait but "/ordersX" does not.
    std::string p = path;
    if (p.empty() || p.back() != '/') p += '/';
    const std::string own = MsgHandlerReg::Key(Messenger::OptionsImpl::GetImpl(options_)->GetBasePath(), "").Std();
    std::unique_lock<std::mutex> lock(firstHandlerMutex_);
    // Once any handler is registered, every path gets Registered at once, before the prefix test.
    if (anyHandler_) return FirstHandler::Registered;
    if (!p.starts_with(own)) return FirstHandler::NotAwaited;
    // The wait is bounded by the server configuration's read-wait bound, or by
    // ServerConfig::DefaultRequestTimeoutMs when there is no configuration.
    const int timeoutMs = config ? config->GetReadWaitBound() : KaNuvHttp::ServerConfig::DefaultRequestTimeoutMs;
    NUV_TRACE(GetMsgTracer, 9, "MessengerImpl: waiting for the first handler, request to " << path.c_str());
    // Counted so that GetFirstHandlerWaiters can report how many requests are parked here.
    ++firstHandlerWaiters_;
    firstHandlerChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return anyHandler_ || closing_; });
    --firstHandlerWaiters_;
    // Registered only when a handler arrived and no close began; a time-out or
    // EndFirstHandlerWaits gives NotYet.
    return anyHandler_ && !closing_ ? FirstHandler::Registered : FirstHandler::NotYet;
}

int MessengerImpl::GetFirstHandlerWaiters() {
    std::lock_guard<std::mutex> lock(firstHandlerMutex_);
    return firstHandlerWaiters_;
}

void MessengerImpl::EndFirstHandlerWaits() noexcept {
    {
        std::lock_guard<std::mutex> lock(firstHandlerMutex_);
        // Set under the lock before the notify, so a waiter either sees it in its predicate or
        // sees it at its first check; it is never cleared, so later waits for own paths return at
        // once.
        closing_ = true;
    }
    firstHandlerChanged_.notify_all();
}

void MessengerImpl::Deregister(MsgHandler* handler, bool deregisterFromCb) {
    if (!handler) return;
    const KaPaxStr::String_t key =
        registry_.Deregister(handler, Messenger::OptionsImpl::GetImpl(options_)->GetBasePath());
    // The broker is asked even when the registry had no entry for the key; this call has no time
    // bound, and its failure reaches the caller.
    if (deregisterFromCb) KaNuvCb::Deregister(key.ToCharArray());
}

void MessengerImpl::RegisterReplyHandler(MsgReplyHandler* handler) {
    KaPaxThread::MutexLock_t lock(mutex_);
    // The old handler is detached before the new one is attached; null only clears it, and passing
    // the current handler again detaches and then reattaches it.
    if (replyHandler_) replyHandler_->Detach();
    replyHandler_ = handler;
    if (replyHandler_) replyHandler_->Attach();
}

MsgReplyHandler* MessengerImpl::GetReplyHandler() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return replyHandler_;
}

bool MessengerImpl::FindMsgHandler(KaPaxNet::URI_t& uri, RegSet& entry) { return registry_.FindMsgHandler(uri, entry); }

bool MessengerImpl::FindMsgHandler(const std::string& path, KaPaxNet::URI_t& uri, RegSet& entry) {
    return registry_.FindMsgHandler(path, uri, entry);
}

void MessengerImpl::AddResolver(Messenger::ResolverRetValue (*resolver)(KaPaxNet::URI_t&)) {
    // Resolvers go to the HTTP client, so with the global-client option they reach every messenger
    // that shares that client.
    client_->AddResolver(resolver);
}

void MessengerImpl::AddResolver(const KaPaxStr::String_t& method, const KaPaxStr::String_t& library) {
    client_->AddResolver(method, library);
}

void MessengerImpl::Close() {
    // Releases the waiters first, then removes and closes the servers; unlike the destructor, it
    // neither deregisters from the broker nor removes the info modules or the URI handler.
    EndFirstHandlerWaits();
    dispatcher_.RemoveAllServers();
    if (!server_.IsNull()) server_.Close();
    KaPaxThread::MutexLock_t lock(mutex_);
    if (replyHandler_) replyHandler_->Detach();
    // Cleared so that the destructor does not Detach the same handler a second time.
    replyHandler_ = nullptr;
}

OutgoingMsg MessengerImpl::CreateMsg(const KaPaxNet::URI_t& target, const OutputMsg::Options& options) {
    // Messenger(this) wraps this object in a handle, which the outgoing message keeps.
    return OutgoingMsgImpl::New(Messenger(this), target, options);
}

// The name under which the dispatcher lists this information module.
KaPaxArray::CharArray_t MessengerImpl::GetName() const { return KaPaxArray::CharArray_t("messenger"); }

void MessengerImpl::WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) {
    const Messenger::OptionsImpl* o = Messenger::OptionsImpl::GetImpl(options_);
    const std::vector<KaNuvHttp::HtmlFrame::InfoRow> rows = {
        {"Base Path:", o->GetBasePath().ToStdString()},
        {"Base Address:", baseAddress_.ToStdString()},
        {"Base CB Address:", cbAddress_.ToStdString()},
        {"Messenger Name:", o->GetAppName().ToStdString()},
        {"Messenger Version:", o->GetAppVersion().ToStdString()},
        {"Send Only:", BoolText(o->SendOnly())},
        {"Local Receipt Only:", BoolText(o->LocalReceiptOnly())},
        {"Authentication:", AuthenticationText(o->GetAuthenticationMethod())},
    };
    if (html) {
        KaNuvHttp::HtmlFrame::WriteTitleTable(out, "QX Kavelin HTTP Communication Messenger");
        KaNuvHttp::HtmlFrame::WriteInfoTable(out, rows);
    } else {
        // Labels padded to one column: the longest, "Local Receipt Only:", and one blank.
        constexpr size_t LabelColumn = 20;
        std::string text = "\nQX Kavelin HTTP Communication - Messenger\n";
        for (const auto& row : rows) {
            // The padding is LabelColumn minus the label's length: "Base Path:" (10 characters)
            // gets 10 blanks, and "Local Receipt Only:" (19) gets one.
            text += "\n\t" + row.label + std::string(LabelColumn - row.label.size(), ' ') + row.value;
        }
        text += "\n";
        KaNuvHttp::HtmlFrame::WriteText(out, text);
    }
    // Both forms end with the HTTP client's connection dump.
    client_->DumpConnections(out, html);
}

Messenger::Options::Options() : impl_(new OptionsImpl) {}

// Each Options owns its own OptionsImpl: a copy duplicates the settings, so later changes to one
// do not reach the other.
Messenger::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

Messenger::Options& Messenger::Options::operator=(const Options& other) {
    // Self-assignment is skipped; otherwise the settings are copied into the existing impl, which
    // is kept.
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

Messenger::Options::~Options() { delete impl_; }

// Each setter forwards to the impl and returns *this, so calls can be chained.
Messenger::Options& Messenger::Options::RegisterWithCb(bool on) {
    impl_->RegisterWithCb(on);
    return *this;
}

Messenger::Options& Messenger::Options::DeregisterFromCb(bool on) {
    impl_->DeregisterFromCb(on);
    return *this;
}

Messenger::Options& Messenger::Options::SetAuthenticationMethod(Authenticate method) {
    impl_->SetAuthenticationMethod(method);
    return *this;
}

Messenger::Options& Messenger::Options::SetApplicationInfo(const char* name, const char* version) {
    impl_->SetApplicationInfo(name, version);
    return *this;
}

Messenger::Options& Messenger::Options::SendOnly(bool on) {
    impl_->SendOnly(on);
    return *this;
}

Messenger::Options& Messenger::Options::SetBasePath(const char* path) {
    impl_->SetBasePath(path);
    return *this;
}

Messenger::Options& Messenger::Options::LocalReceiptOnly(bool on) {
    impl_->LocalReceiptOnly(on);
    return *this;
}

Messenger::Options& Messenger::Options::SetGlobalClient(bool on) {
    impl_->SetGlobalClient(on);
    return *this;
}

Messenger::Messenger(const KaPaxConfig::Configuration_t& config, const Options& options) {
    // The nothrow new turns only an allocation failure into null, which leads to ThrowNoMemory; an
    // exception from the MessengerImpl constructor still propagates after that constructor's own
    // clean-up.
    MessengerImpl* created = new (std::nothrow) MessengerImpl(config, options);
    if (!created) ThrowNoMemory(KaNuvCore::ExceptionTracer::Msg, "Messenger::Messenger", __FILE__, __LINE__);
    Attach(created);
}

Messenger::Messenger(MessengerImpl* impl) : Object(impl) {}

Messenger::~Messenger() = default;

// Every forwarder goes through here, so an empty handle throws IllegalStateError_t with the
// message "Messenger" instead of dereferencing null.
MessengerImpl* Messenger::Checked() const { return NUV_MSG_IMPL(MessengerImpl, impl, "Messenger"); }

MessengerImpl* Messenger::operator->() const { return Checked(); }

KaPaxNet::URI_t Messenger::GetBaseAddress() const { return Checked()->GetBaseAddress(); }

KaPaxNet::URI_t Messenger::GetBaseCbAddress() const { return Checked()->GetBaseCbAddress(); }

void Messenger::Register(MsgHandler* handler, bool registerWithCb, Options::Authenticate mode) const {
    Checked()->Register(handler, registerWithCb, mode);
}

void Messenger::Deregister(MsgHandler* handler, bool deregisterFromCb) const {
    Checked()->Deregister(handler, deregisterFromCb);
}

void Messenger::RegisterReplyHandler(MsgReplyHandler* handler) const { Checked()->RegisterReplyHandler(handler); }

void Messenger::AddResolver(ResolverRetValue (*resolver)(KaPaxNet::URI_t&)) const { Checked()->AddResolver(resolver); }

void Messenger::AddResolver(const KaPaxStr::String_t& method, const KaPaxStr::String_t& library) const {
    Checked()->AddResolver(method, library);
}

// The connections belong to the HTTP client, which the global-client option may share with other
// messengers.
void Messenger::CloseUnusedClientConnections() const { Checked()->GetHttpClient().CloseUnusedConnections(); }

void Messenger::Close() const { Checked()->Close(); }

OutgoingMsg Messenger::CreateMsg(const KaPaxNet::URI_t& target, const OutputMsg::Options& options) const {
    return Checked()->CreateMsg(target, options);
}

}  // namespace KaNuvMsg
