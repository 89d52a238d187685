// The RPC server: construction in its three forms, the method table, the processing of a
// request with its fault table, the address, the status and the shutdown.
#include "KaNuvRpc/RpcServer.h"
#include <strings.h>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvMsg/IncomingMsgImpl.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcHttpServerCall.h"
#include "KaNuvRpc/RpcInvalidMessageException.h"
#include "KaNuvRpc/RpcServerHandlerImpl.h"
#include "KaNuvRpc/RpcServerImpl.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SoapException.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaNuvSoap/SoapInvalidVersionException.h"
#include "KaNuvSoap/SoapParseException.h"
#include "KaNuvSoap/SOAPParser.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxXml/SAX/SAXException_t.h"

namespace KaNuvRpc {

namespace {

using KaNuvCore::Messages;
using KaNuvSoap::SOAPFaultCode;

// Only "SSL", compared without regard to case, counts as secure. An empty or different value means
// no required authentication and no messenger authentication.
bool SecureComm(const KaPaxConfig::Configuration_t& config) {
    return strcasecmp(config.GetValue("SECURE_COMM").c_str(), "SSL") == 0;
}

// Sends the fault of a caught exception on a built call; a failure to send is traced only.
void SendFault(RpcHttpServerCall& call, const KaNuvSoap::SoapFaultException& fault) {
    // If building the call failed, call is still null and there is nothing to answer on, so the
    // fault is dropped.
    if (call.IsNull()) return;
    try {
        // This runs inside ProcessRequest's catch clauses with nothing above to catch, so a failed
        // send is only traced.
        call.CreateFaultResponse(fault, "UTF-8");
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRpcServerTracer, 1, "RpcServerImpl::ProcessRequest() The fault could not be sent: " << e);
    }
}

void SendFault(RpcHttpServerCall& call, const KaNuvHttp::HttpInputRequest& request, const SOAPFaultCode& code,
               const char* name, const KaPaxMsg::Exception_t& e) {
    // The exception is traced before the null check, so a request that could not even be built
    // still leaves a record.
    NUV_TRACE(GetRpcServerTracer, 1, "RpcServerImpl::ProcessRequest() caught " << name << ": " << e);
    if (call.IsNull()) return;
    try {
        // The fault carries the request's URI and a detail built from the exception's type name
        // and the exception itself.
        SendFault(call, KaNuvSoap::SoapFaultException(code, request.GetURI(), KaNuvSoap::SOAPFaultDetail(name, e)));
    } catch (const KaPaxMsg::Exception_t& failure) {
        NUV_TRACE(GetRpcServerTracer, 1, "RpcServerImpl::ProcessRequest() The fault could not be built: " << failure);
    }
}

void SendFault(RpcHttpServerCall& call, const KaNuvHttp::HttpInputRequest& request, const char* code,
               const char* faultString, const char* name, const KaPaxMsg::Exception_t& e) {
    // The fault code comes from a dotted code string such as "Client.ParseError" plus its fault
    // string.
    SendFault(call, request, SOAPFaultCode(code, faultString), name, e);
}

// Whether the parser refused the request for its element tree's size: the parse passes that on as
// a plain runtime failure, yet it is the client's request that is too large.
bool IsTreeTooLarge(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& messages = e.GetMessageList();
    // Only the first message is checked. A list headed by SoapTreeTooLarge turns a Server fault
    // into a Client fault, and an empty list never counts as too large.
    return !messages.IsEmpty() && messages.Get(0).GetNumber() == KaNuvCore::Messages::SoapTreeTooLarge.number;
}

// The fault text is built once, when the program starts, with the parser's byte limit written into
// it.
const std::string TreeTooLargeFault =
    "The SOAP document sent by the client is too large: its elements would take more than " +
    std::to_string(KaNuvSoap::SOAPParser::MaxTreeBytes) + " bytes.";

// The bare refusal of a request that lacks the authority it needs: 403, no body, a close.
void Forbid(KaNuvHttp::HttpOutputResponse response) {
    // A zero body length plus a connection close means the client waits for no body and the
    // connection ends after the 403.
    response.SetBodyLength(0);
    response.SetConnectionClose();
    response.Close();
}

}  // namespace

// ---- options ----

RpcServer::Options::Options() : impl_(new OptionsImpl) {}

// Each Options owns its own OptionsImpl, which its destructor deletes, so a copy gets a fresh impl
// and settings are never shared.
RpcServer::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

RpcServer::Options& RpcServer::Options::operator=(const Options& other) {
    // Self-assignment is skipped. Otherwise the settings are copied into the existing impl, so
    // impl_ keeps the same pointer.
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

RpcServer::Options::~Options() { delete impl_; }

// Each setter returns *this so calls can chain, as ForApplication and ForOwnMessenger do.
RpcServer::Options& RpcServer::Options::SetRequireAuthentication(bool on) {
    impl_->SetRequireAuthentication(on);
    return *this;
}

RpcServer::Options& RpcServer::Options::SetMemoryBased(bool on) {
    impl_->SetMemoryBased(on);
    return *this;
}

RpcServer::Options& RpcServer::Options::SetThreadSafe(bool on) {
    impl_->SetThreadSafe(on);
    return *this;
}

RpcServer::Options& RpcServer::Options::CreateInternalServer(bool on) {
    impl_->CreateInternalServer(on);
    return *this;
}

RpcServer::Options& RpcServer::Options::SetBasePath(const char* path) {
    impl_->SetBasePath(path);
    return *this;
}

RpcServer::Options& RpcServer::Options::SetMessengerOptions(KaNuvMsg::Messenger::Options options) {
    impl_->SetMessengerOptions(options);
    return *this;
}

// ---- construction ----

RpcServer::Options RpcServerImpl::ForApplication(const KaPaxConfig::Configuration_t& config, const char* basePath,
                                                 bool threadSafe) {
    RpcServer::Options options;
    // An application server uses the application's own HTTP server, so no internal messenger is
    // created. Authentication is required exactly when SECURE_COMM is SSL.
    options.SetThreadSafe(threadSafe).CreateInternalServer(false).SetRequireAuthentication(SecureComm(config));
    // With no base path given, one is built from APP_NAME, or from the configuration namespace
    // when APP_NAME is empty. For example, APP_NAME "orders" gives "/orders/nuvrpcserver/".
    if (basePath == nullptr || *basePath == '\0') {
        KaPaxStr::String_t name = config.GetValue("APP_NAME");
        if (name.IsEmpty()) name = KaPaxStr::String_t(config.GetNamespace());
        options.SetBasePath(("/" + name.Std() + "/nuvrpcserver/").c_str());
    } else {
        options.SetBasePath(basePath);
    }
    return options;
}

RpcServer::Options RpcServerImpl::ForOwnMessenger(const KaPaxConfig::Configuration_t& config, bool threadSafe) {
    RpcServer::Options options;
    const bool secure = SecureComm(config);
    KaNuvMsg::Messenger::Options messenger;
    // With SSL the messenger authenticates by every method it offers; without SSL it authenticates
    // by none.
    messenger.SetAuthenticationMethod(secure ? KaNuvMsg::Messenger::Options::ALL : KaNuvMsg::Messenger::Options::NONE);
    messenger.LocalReceiptOnly(false).RegisterWithCb(true);
    // This server gets an internal messenger of its own, which Init creates and registers with.
    options.SetThreadSafe(threadSafe).CreateInternalServer(true).SetRequireAuthentication(secure);
    options.SetMessengerOptions(messenger);
    return options;
}

RpcServerImpl::RpcServerImpl(const KaPaxConfig::Configuration_t& config, const RpcServer::Options& options)
    : configuration_(config), defaultHandler_(&ownDefaultHandler_), options_(options) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::RpcServer()");
    Init(config);
}

void RpcServerImpl::Init(const KaPaxConfig::Configuration_t& config) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerImpl::Init()");
    const KaPaxStr::String_t max = config.GetValue("RPC_MAX_REQUESTS");
    // If RPC_MAX_REQUESTS is absent, DefaultMaxRequests is used. A non-numeric value becomes 0
    // through atoi. The value is only stored in the status.
    status_.maxRequests = max.IsEmpty() ? DefaultMaxRequests : std::atoi(max.c_str());
    NUV_TRACE(GetRpcServerTracer, 17, "RpcServerImpl: base path: " << GetBasePath());
    RpcServer::OptionsImpl* o = RpcServer::OptionsImpl::GetImpl(options_);
    // Without an internal server, the server is reached only through its URI-handler face, so no
    // messenger is made.
    if (!o->InternalServer()) return;
    const KaNuvMsg::Messenger::Options messengerOptions(o->GetMessengerOptions());
    messenger_ = KaNuvMsg::Messenger(config, messengerOptions);
    // The server registers itself as the messenger's message handler, using the authentication
    // method from the messenger options. Close later deregisters it.
    messenger_.Register(static_cast<KaNuvMsg::MsgHandler*>(this), false,
                        KaNuvMsg::Messenger::OptionsImpl::GetImpl(messengerOptions)->GetAuthenticationMethod());
}

RpcServerImpl::~RpcServerImpl() {
    KaNuvCore::Quietly([&] {
        NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::~RpcServer()");
        // Close is skipped if it already ran. Quietly keeps a failure, and its tracing, from
        // escaping the destructor.
        if (!closed_.load()) Close();
    });
    std::map<std::string, std::shared_ptr<HandlerEntry>> methods;
    {
        KaPaxThread::MutexLock_t lock(tableMutex_);
        // The table is swapped out under the lock, so each handler is detached once and the table
        // is left empty. The entries themselves are freed only when the destructor ends, after the
        // lock is released.
        methods.swap(methods_);
        for (auto& method : methods) KaNuvCore::Quietly([&] { method.second->handler->Detach(); });
    }
}

// ---- the message-handler and URI-handler faces ----

bool RpcServerImpl::IsAuthRequired() { return RpcServer::OptionsImpl::GetImpl(options_)->IsAuthRequired(); }

const char* RpcServerImpl::GetBasePath() { return RpcServer::OptionsImpl::GetImpl(options_)->GetBasePath(); }

bool RpcServerImpl::IsThreadSafe() const { return RpcServer::OptionsImpl::GetImpl(options_)->IsThreadSafe(); }

bool RpcServerImpl::IsMemoryBased() const { return RpcServer::OptionsImpl::GetImpl(options_)->IsMemoryBased(); }

// The URI handler is served under the base path.
const char* RpcServerImpl::GetURI() { return GetBasePath(); }

bool RpcServerImpl::GetMemoryBasedFlag() const { return IsMemoryBased(); }

void RpcServerImpl::Attach() {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::Attach()");
    // Attaching and detaching the server as a handler raise and lower its reference count.
    AddRef();
}

void RpcServerImpl::Detach() {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::Detach()");
    Release();
}

// Messenger requests skip the authentication check in the URI path, because the messenger was
// registered with its own authentication method.
void RpcServerImpl::Process(KaNuvMsg::IncomingMsg& msg) { ProcessRequest(msg.GetInputRequest()); }

void RpcServerImpl::Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    NUV_TRACE(GetRpcServerTracer, 9, "RpcServerImpl: Process called: " << uri.ToString());
    // When authentication is required, an unauthenticated request gets the bare 403 before any
    // SOAP parsing.
    if (IsAuthRequired() && !request.Authenticated()) {
        Forbid(request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::Forbidden)));
        return;
    }
    ProcessRequest(request);
}

// ---- requests ----

void RpcServerImpl::AddActive(int delta) {
    // The counter has its own lock, separate from tableMutex_, so reading the status does not wait
    // on registrations.
    KaPaxThread::MutexLock_t lock(countMutex_);
    activeRequests_ += delta;
    NUV_TRACE(GetRpcServerTracer, 9, "RpcServerImpl: Current active requests: " << activeRequests_);
}

RpcServerHandler* RpcServerImpl::Find(const char* method, std::shared_ptr<HandlerEntry>& entry) {
    {
        KaPaxThread::MutexLock_t lock(tableMutex_);
        auto it = methods_.find(method);
        if (it != methods_.end()) {
            // Copying the shared entry keeps its handler and mutex alive after the lock is
            // dropped, even if Deregister removes the method meanwhile.
            entry = it->second;
            return entry->handler;
        }
    }
    NUV_TRACE(GetRpcServerTracer, 1,
              "RpcServer::Process(): Received request for unknown method '" << method << "'. Calling default handler.");
    // An unknown name, including "" when the call had no method name, goes to the default handler.
    // entry stays empty, so that call runs without a per-method mutex.
    return defaultHandler_.load();
}

void RpcServerImpl::ProcessRequest(const KaNuvHttp::HttpInputRequest& request) {
    using KaNuvSoap::SoapFaultException;
    // After Close, incoming requests are dropped without any answer.
    if (closed_.load()) return;
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServerImpl::ProcessRequest()");
    // Released after the count is down again; a call left without answer sends its
    // internal-error fault then.
    RpcHttpServerCall call;
    // The count is raised before anything here can throw, so Leave always has an increment to
    // undo.
    AddActive(1);
    // The count goes down however the request ends, also by an exception this server does not know.
    struct Leave {
        RpcServerImpl* server;
        ~Leave() {
            KaNuvCore::Quietly([this] { server->AddActive(-1); });
        }
    } leave{this};
    try {
        // If building the call throws, call stays null and the SendFault overloads only trace.
        call = RpcHttpServerCall(request);
        const char* name = call.GetMethodName();
        if (name == nullptr) name = "";
        NUV_TRACE(GetRpcServerTracer, 9, "RpcServerImpl::ProcessRequest() method: " << name);
        // Held until the request ends: a deregistration meanwhile frees the entry only then.
        std::shared_ptr<HandlerEntry> entry;
        RpcServerHandler* handler = Find(name, entry);
        // Only an entry registered on a thread-safe server with a handler that is not thread-safe
        // has a mutex, which makes that handler run one call at a time.
        const KaPaxThread::Mutex_t* mutex = entry ? entry->mutex.get() : nullptr;
        // A method that runs one call at a time takes its turn with the document read and gives it
        // up before its answer goes: a client that stops sending or does not read holds no turn.
        // The handler's own read parses the document as read again. A failure of the handler is
        // answered below with its fault, after the turn, on the answer the call holds.
        std::optional<KaNuvHttp::HeldResponse> answer;
        if (mutex) {
            call.ReadRequest(0, nullptr);
            answer.emplace(request);
            answer->Completed();
        }
        RunHandler(*handler, mutex, call);
    } catch (const SoapFaultException& e) {
        NUV_TRACE(GetRpcServerTracer, 1, "RpcServerImpl::ProcessRequest() caught KaNuvSoap::SoapFaultException: " << e);
        // A fault thrown by the handler is sent as it is, with its own code and text.
        SendFault(call, e);
    } catch (const KaNuvSoap::SoapInvalidDocumentExecption& e) {
        SendFault(call, request, "Client.InvalidDocument",
                  "The SOAP document sent by the client was not correctly formed.",
                  "KaNuvSoap::SoapInvalidDocumentExecption", e);
    } catch (const KaNuvSoap::SoapInvalidVersionException& e) {
        // A version mismatch uses the SOAP VersionMismatch code instead of a dotted Client code.
        SendFault(call, request, SOAPFaultCode(SOAPFaultCode::VersionMismatch),
                  "KaNuvSoap::SoapInvalidVersionException", e);
    } catch (const KaNuvSoap::SoapParseException& e) {
        SendFault(call, request, "Client.ParseError", "The SOAP document sent by the client was not correctly formed.",
                  "KaNuvSoap::SoapParseException", e);
    } catch (const KaNuvSoap::SoapException& e) {
        // Any SOAP error not caught by a clause above is blamed on the client.
        SendFault(call, request, "Client", "Unexpected SOAP error encountered by the server.",
                  "KaNuvSoap::SoapException", e);
    } catch (const RpcInvalidMessageException& e) {
        SendFault(call, request, "Client.InvalidMessage",
                  "The SOAP message sent by the client was not correctly formed.",
                  "KaNuvRpc::RpcInvalidMessageException", e);
    } catch (const RpcException& e) {
        SendFault(call, request, "Server", "The RPC server encountered an unexpected error.", "KaNuvRpc::RpcException",
                  e);
    } catch (const KaPaxXml::SAX::SAXException_t& e) {
        SendFault(call, request, "Client.ParseError",
                  "The RPC server encountered an unexpected KaPaxXml::SAX::SAXException_t.",
                  "KaPaxXml::SAX::SAXException_t", e);
    } catch (const KaNuvHttp::AuthorizationException& e) {
        NUV_TRACE(GetRpcServerTracer, 1,
                  "RpcServerImpl::ProcessRequest() caught KaNuvHttp::AuthorizationException: " << e);
        // An authorization failure gets the same bare 403 as an unauthenticated request, not a
        // SOAP fault. It is sent only when a call was built.
        if (!call.IsNull()) {
            try {
                Forbid(call.CreateHttpResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::Forbidden)));
            } catch (const KaPaxMsg::Exception_t& failure) {
                NUV_TRACE(GetRpcServerTracer, 1,
                          "RpcServerImpl::ProcessRequest() The 403 could not be sent: " << failure);
            }
        }
    } catch (const KaPaxIo::IOException_t& e) {
        SendFault(call, request, "Server", "The RPC server encountered an unexpected KaPaxIo::IOException_t.",
                  "KaPaxIo::IOException_t", e);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        // An oversized tree is the client's doing, so it gets a Client fault naming the byte
        // limit. Any other runtime failure gets a Server fault.
        if (IsTreeTooLarge(e))
            SendFault(call, request, "Client", TreeTooLargeFault.c_str(), "KaPaxMsg::RuntimeException_t", e);
        else
            SendFault(call, request, "Server", "The RPC server encountered an unexpected KaPaxMsg::RuntimeException_t.",
                      "KaPaxMsg::RuntimeException_t", e);
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        SendFault(call, request, "Client", "An invalid argument was detected by the RPC server.",
                  "KaPaxMsg::IllegalArgumentError_t", e);
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        SendFault(call, request, "Client", "An invalid state was detected by the RPC server.",
                  "KaPaxMsg::IllegalStateError_t", e);
    } catch (const KaPaxMsg::LogicError_t& e) {
        SendFault(call, request, "Client", "A logic error was detected by the RPC server.", "KaPaxMsg::LogicError_t",
                  e);
    } catch (const KaPaxMsg::Exception_t& e) {
        // Any remaining library exception becomes a Server fault. Exceptions outside
        // KaPaxMsg::Exception_t pass on, after Leave has lowered the count.
        SendFault(call, request, "Server", "The RPC server encountered an unexpected error.", "KaPaxMsg::Exception_t",
                  e);
    }
}

// ---- the method table ----

void RpcServerImpl::Insert(const char* method, std::shared_ptr<HandlerEntry> entry) {
    // replaced lives outside the lock's scope, so a replaced entry that no request holds is freed
    // only after the lock is released.
    std::shared_ptr<HandlerEntry> replaced;
    {
        KaPaxThread::MutexLock_t lock(tableMutex_);
        // operator[] creates an empty slot for a new name. The catch below erases it again if
        // Attach fails.
        std::shared_ptr<HandlerEntry>& slot = methods_[method];
        // The new entry is swapped in first and attached after. A handler registered again under
        // the same name is therefore attached for its new registration before the old one is
        // detached.
        replaced = std::exchange(slot, entry);
        try {
            entry->handler->Attach();
        } catch (...) {
            // The table stays as it was.
            if (replaced)
                slot = std::move(replaced);
            else
                methods_.erase(method);
            throw;
        }
        // The earlier handler is called no more: its registration ends here. Its entry lives
        // on while requests that found it run.
        if (replaced) KaNuvCore::Quietly([&] { replaced->handler->Detach(); });
    }
    NUV_TRACE(GetRpcServerTracer, 9, "RpcServerImpl: Registered handler for method: " << method);
}

void RpcServerImpl::Register(const char* method, RpcServerHandler* handler, const RpcServerHandler::Options& options,
                             int kind) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::Register()");
    // kind picks the messages: 0 gives the server-handler messages, and 1 or 2 give the char and
    // unsigned-char handler messages.
    if (method == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcServer,
                  Messages::Error(kind == 0 ? Messages::RpcRegisterNoName : Messages::RpcRegisterNoMethod));
    if (handler == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcServer,
                  Messages::Error(kind == 0 ? Messages::RpcRegisterNoServerHandler : Messages::RpcRegisterNoHandler));
    auto entry = std::make_shared<HandlerEntry>();
    entry->kind = kind;
    entry->handler = handler;
    // A per-method mutex is added only when the server is thread-safe and the handler's options
    // say it is not.
    if (IsThreadSafe() && !RpcServerHandler::OptionsImpl::GetImpl(options)->IsThreadSafe())
        entry->mutex = std::make_unique<KaPaxThread::Mutex_t>();
    Insert(method, std::move(entry));
}

template <class Wrapper, class Function>
void RpcServerImpl::RegisterFunction(const char* method, Function function, int kind) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::Register()");
    if (method == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcServer, Messages::Error(Messages::RpcRegisterNoName));
    if (function == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcServer, Messages::Error(Messages::RpcRegisterNoMethod));
    auto entry = std::make_shared<HandlerEntry>();
    entry->kind = kind;
    // The entry owns the wrapper, so the wrapper lives until the last request holding the entry
    // ends. Function wrappers never get a mutex.
    entry->owned = true;
    entry->ownedHandler = std::make_unique<Wrapper>(function);
    entry->handler = entry->ownedHandler.get();
    Insert(method, std::move(entry));
}

void RpcServerImpl::Register(const char* method, RpcServer::CharFunction function) {
    // kinds 1 and 2 match the char and unsigned-char handler registrations through the handle.
    RegisterFunction<RpcServerImpl_LNS::RpcDefaultCharHandler>(method, function, 1);
}

void RpcServerImpl::Register(const char* method, RpcServer::UCharFunction function) {
    RegisterFunction<RpcServerImpl_LNS::RpcDefaultUCharHandler>(method, function, 2);
}

void RpcServerImpl::Deregister(const char* method) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::Deregister()");
    if (method == nullptr)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, RpcServer, Messages::Error(Messages::RpcDeregisterNoMethod));
    // Freed when the last request that found it has ended (here when none runs).
    std::shared_ptr<HandlerEntry> removed;
    {
        KaPaxThread::MutexLock_t lock(tableMutex_);
        auto it = methods_.find(method);
        // Removing a name that is not registered is no error and does nothing.
        if (it == methods_.end()) return;
        removed = std::move(it->second);
        methods_.erase(it);
        // Detach runs under the table lock. If it throws, the method is already out of the table
        // and the exception passes on to the caller.
        removed->handler->Detach();
    }
    NUV_TRACE(GetRpcServerTracer, 9, "RpcServerImpl: Deregistered handler for method: " << method);
}

void RpcServerImpl::SetDefaultHandler(RpcServerHandler* handler) {
    // A null handler restores the server's own default handler, so defaultHandler_ always points
    // to a handler.
    defaultHandler_.store(handler != nullptr ? handler : &ownDefaultHandler_);
}

// ---- address, status, shutdown ----

KaPaxNet::URI_t RpcServerImpl::GetAddress() {
    std::string text;
    if (!messenger_.IsNull()) {
        text = messenger_.GetBaseAddress().ToString().Std();
        // One "/" between the messenger's base path and the server's.
        if (!text.empty() && text.back() == '/' && GetBasePath()[0] == '/') text.pop_back();
    } else {
        // The scheme in capitals, as the address has always been written for peers that compare it.
        text = SecureComm(configuration_) ? "HTTPS://" : "HTTP://";
        // Without a messenger, the address is built from this host's name and SERVER_PORT. If no
        // port is configured, none is written.
        text += KaNuvHttp::IPCache::GetHostName().ToStdString();
        const KaPaxStr::String_t port = configuration_.GetValue("SERVER_PORT");
        if (!port.IsEmpty()) text += ":" + port.Std();
    }
    text += GetBasePath();
    return KaPaxNet::URI_t(text.c_str());
}

const RpcStatus* RpcServerImpl::GetStatus() {
    KaPaxThread::MutexLock_t lock(countMutex_);
    // The active count is copied in under its lock. The pointer returned is the server's own
    // status, which later calls overwrite.
    status_.activeRequests = activeRequests_;
    return &status_;
}

void RpcServerImpl::Close() {
    // closed_ is set first, so ProcessRequest drops new requests even if deregistration fails.
    closed_.store(true);
    if (messenger_.IsNull()) return;
    try {
        // Runtime failures are only traced here, so the messenger is still released below.
        messenger_.Deregister(static_cast<KaNuvMsg::MsgHandler*>(this), false);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(GetRpcServerTracer, 1, "RpcServerImpl::Close() " << e);
    }
    try {
        // Assigning a null messenger releases the server's messenger. A second Close then returns
        // early at the IsNull check.
        messenger_ = KaNuvMsg::Messenger();
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(GetRpcServerTracer, 1, "RpcServerImpl::Close() " << e);
    }
}

// ---- the handle ----

RpcServer::RpcServer(const KaPaxConfig::Configuration_t& config, const char* basePath, bool threadSafe) {
    // ForApplication builds the options for a server that runs under the application's HTTP
    // server.
    CreateImpl<RpcServerImpl>(KaNuvCore::ExceptionTracer::RpcServer, "RpcServer::RpcServer()", __FILE__, __LINE__,
                              config, RpcServerImpl::ForApplication(config, basePath, threadSafe));
}

// The unnamed third parameter only tells this overload apart from the one taking basePath before
// threadSafe.
RpcServer::RpcServer(const KaPaxConfig::Configuration_t& config, bool threadSafe, const char*) {
    CreateImpl<RpcServerImpl>(KaNuvCore::ExceptionTracer::RpcServer, "RpcServer::RpcServer()", __FILE__, __LINE__,
                              config, RpcServerImpl::ForOwnMessenger(config, threadSafe));
}

RpcServer::RpcServer(const KaPaxConfig::Configuration_t& config, const Options& options) {
    CreateImpl<RpcServerImpl>(KaNuvCore::ExceptionTracer::RpcServer, "RpcServer::RpcServer()", __FILE__, __LINE__,
                              config, options);
}

RpcServer::~RpcServer() = default;

RpcServerImpl* RpcServer::Impl(const char* member) const {
    return CheckedImpl<RpcServerImpl>(KaNuvCore::ExceptionTracer::RpcServer, member, __FILE__, __LINE__);
}

void RpcServer::Register(const char* method, RpcServerHandler* handler) const {
    // kind 0 marks a plain server handler, which selects Register's server-handler messages.
    Impl("RpcServer::Register()")->Register(method, handler, RpcServerHandler::Options(), 0);
}

void RpcServer::Register(const char* method, RpcServerHandler* handler, RpcServerHandler::Options options) const {
    Impl("RpcServer::Register()")->Register(method, handler, options, 0);
}

void RpcServer::Register(const char* method, RpcCharHandler* handler, RpcServerHandler::Options options) const {
    Impl("RpcServer::Register()")->Register(method, handler, options, 1);
}

void RpcServer::Register(const char* method, RpcUCharHandler* handler, RpcServerHandler::Options options) const {
    Impl("RpcServer::Register()")->Register(method, handler, options, 2);
}

void RpcServer::Register(const char* method, CharFunction function) const {
    Impl("RpcServer::Register()")->Register(method, function);
}

void RpcServer::Register(const char* method, UCharFunction function) const {
    Impl("RpcServer::Register()")->Register(method, function);
}

void RpcServer::Deregister(const char* method) const { Impl("RpcServer::Deregister()")->Deregister(method); }

void RpcServer::SetDefaultHandler(RpcServerHandler* handler) const {
    Impl("RpcServer::SetDefaultHandler()")->SetDefaultHandler(handler);
}

const char* RpcServer::GetBasePath() const { return Impl("RpcServer::GetBasePath()")->GetBasePath(); }

const KaPaxNet::URI_t RpcServer::GetAddress() const { return Impl("RpcServer::GetAddress()")->GetAddress(); }

const RpcStatus* RpcServer::GetStatus() const { return Impl("RpcServer::GetStatus()")->GetStatus(); }

void RpcServer::Close() { Impl("RpcServer::Close()")->Close(); }

RpcServer::operator KaNuvMsg::MsgHandler*() const {
    // Both conversions expose the same implementation, one through each of its two handler
    // interfaces.
    return static_cast<KaNuvMsg::MsgHandler*>(Impl("RpcServer::operator->() MsgHandler *"));
}

RpcServer::operator KaNuvHttp::URIHandler*() const {
    return static_cast<KaNuvHttp::URIHandler*>(Impl("RpcServer::operator->() URIHandler *"));
}

}  // namespace KaNuvRpc
