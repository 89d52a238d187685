// The file-transfer server: construction with its directories and optional messenger of its
// own, the routing of each request through refusals and the permission check to the file
// work, the count of requests in progress, the notify handler, the status and the close.
#include "KaNuvFx/FxServer.h"
#include <string>
#include <utility>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxConfigLevels.h"
#include "KaNuvFx/FxFileOps.h"
#include "KaNuvFx/FxServerImpl.h"
#include "KaNuvFx/FxServerOptions.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvMsg/IncomingMsgImpl.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/MessageList_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvFx {

namespace {

using KaNuvCore::Messages;
using KaNuvHttp::HttpStatusTable;
using KaPaxConfig::Configuration_t;

// A directory that must exist: made with its missing parents when it does not.
bool EnsureDirectory(const KaPaxIo::File_t& dir) {
    // An existing directory is accepted as it is; the caller then checks its rights.
    if (dir.IsDirectory()) return true;
    // Another process may have made it meanwhile.
    return dir.Mkdirs() || dir.IsDirectory();
}

// A refusal without a body, after which the connection ends.
void Refuse(KaNuvHttp::HttpInputRequest& request, HttpStatusTable::E status) {
    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(KaNuvHttp::HttpStatus(status));
    response.SetBodyLength(0);
    response.SetConnectionClose();
    response.Close();
}

}  // namespace

// ---- construction ----

FxServerImpl::FxServerImpl(const Configuration_t& config, const FxServer::Options& options)
    : configuration_(config), options_(options) {
    NUV_METHOD_TRACE(GetFxProcTracer, "FxServer::FxServer()");
    // The order matters here. The directories must be resolved and checked before the two
    // FxFileOps open them, and RemoveLeftovers needs files_ to exist.
    MakeDirectories(config);
    files_ = std::make_unique<FxFileOps>(status_.baseDirectory, status_.tempDirectory, status_.uploadDirectory);
    // This second FxFileOps uses the upload directory as its base. A probe routed to it therefore
    // looks only at the partial upload and the upload directory, and never reports the base
    // directory's file.
    uploadOnlyFiles_ =
        std::make_unique<FxFileOps>(status_.uploadDirectory, status_.tempDirectory, status_.uploadDirectory);
    // What a server that was killed left in the temporary directory goes now.
    files_->RemoveLeftovers();
    if (!baseConfigured_) {
        // The data directory holds the product's configuration and buffers: nobody gets it
        // unless the application says who may.
        KaNuvHttp::ServerLog::Log(KaPaxMsg::MessageList_t(Messages::Warn(Messages::FxServerNoHandlerDefaultBase)
                                                          << status_.baseDirectory.GetPath()));
    }
    // The messenger starts last, so messages can only arrive once the directories and the file
    // work exist.
    if (FxServer::OptionsImpl::GetImpl(options_)->InternalServer()) StartInternalMessenger(config);
}

void FxServerImpl::MakeDirectories(const Configuration_t& config) {
    const FxConfigLevels levels(config);
    status_.maxRequests = levels.GetInt("FX_MAX_REQUESTS");

    std::string base = levels.GetText("FX_BASE_DIRECTORY");
    // When FX_BASE_DIRECTORY is unset, the data directory is used. baseConfigured_ then also
    // decides the permission answer whenever no handler is set.
    baseConfigured_ = !base.empty();
    if (!baseConfigured_) base = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data, "").Std();
    status_.baseDirectory = KaPaxIo::File_t(base.c_str());
    const KaPaxStr::String_t& basePath = status_.baseDirectory.GetPath();
    if (!EnsureDirectory(status_.baseDirectory))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer, Messages::Error(Messages::FxBaseDirMissing) << basePath);
    // For the base directory, only readability is checked.
    if (!status_.baseDirectory.CanRead())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer,
                  Messages::Error(Messages::FxBaseDirNotReadable) << basePath);

    std::string temp = levels.GetText("FX_TEMP_DIRECTORY");
    if (temp.empty()) temp = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data, DefaultTempSubPath).Std();
    status_.tempDirectory = KaPaxIo::File_t(temp.c_str());
    const KaPaxStr::String_t& tempPath = status_.tempDirectory.GetPath();
    if (!EnsureDirectory(status_.tempDirectory))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer, Messages::Error(Messages::FxTempDirMissing) << tempPath);
    if (!status_.tempDirectory.CanRead())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer,
                  Messages::Error(Messages::FxTempDirNotReadable) << tempPath);
    // The temporary directory must be writable from the start, because uploads are stored through
    // it.
    if (!status_.tempDirectory.CanWrite())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer,
                  Messages::Error(Messages::FxTempDirNotWritable) << tempPath);

    const std::string upload = levels.GetText("FX_UPLOAD_DIRECTORY");
    if (upload.empty()) {
        // Without FX_UPLOAD_DIRECTORY, uploads go into the base directory itself.
        status_.uploadDirectory = status_.baseDirectory;
        return;
    }
    // Its writability shows in the uploads' replies.
    status_.uploadDirectory = KaPaxIo::File_t(upload.c_str());
    const KaPaxStr::String_t& uploadPath = status_.uploadDirectory.GetPath();
    if (!EnsureDirectory(status_.uploadDirectory))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer,
                  Messages::Error(Messages::FxUploadDirMissing) << uploadPath);
    if (!status_.uploadDirectory.CanRead())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxServer,
                  Messages::Error(Messages::FxUploadDirNotReadable) << uploadPath);
}

void FxServerImpl::StartInternalMessenger(const Configuration_t& config) {
    // APP_NAME names the messenger's base path, and the configuration's namespace is used when it
    // is missing or empty. For example, APP_NAME "files" gives "/files".
    KaPaxStr::String_t name = config.GetValue("APP_NAME");
    if (name.IsNull() || name.IsEmpty()) name = KaPaxStr::String_t(config.GetNamespace());
    KaNuvMsg::Messenger::Options messengerOptions(FxServer::OptionsImpl::GetImpl(options_)->GetMessengerOptions());
    messengerOptions.SetBasePath(("/" + name.Std()).c_str());
    messenger_ = KaNuvMsg::Messenger(config, messengerOptions);
    messenger_.Register(static_cast<KaNuvMsg::MsgHandler*>(this), false,
                        KaNuvMsg::Messenger::OptionsImpl::GetImpl(messengerOptions)->GetAuthenticationMethod());
}

FxServerImpl::~FxServerImpl() {
    KaNuvCore::Quietly([&] {
        NUV_METHOD_TRACE(GetFxProcTracer, "FxServer::~FxServer()");
        // Close runs here only if the server is still open, so a destruction after an explicit
        // Close does not deregister a second time.
        if (!closed_.load()) Close();
    });
}

// ---- the two faces ----

bool FxServerImpl::IsAuthRequired() { return FxServer::OptionsImpl::GetImpl(options_)->IsAuthRequired(); }

const char* FxServerImpl::GetBasePath() { return FxServer::OptionsImpl::GetImpl(options_)->GetBasePath(); }

// Attach and Detach map onto the object's reference count.
void FxServerImpl::Attach() { AddRef(); }

void FxServerImpl::Detach() { Release(); }

void FxServerImpl::Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    NUV_TRACE(GetFxServerTracer, 9,
              "FxServerImpl::Process() " << request.GetMethod().GetName() << " " << uri.ToString());
    Route(request, uri);
}

void FxServerImpl::Process(KaNuvMsg::IncomingMsg& msg) {
    KaNuvHttp::HttpInputRequest request = msg.GetInputRequest();
    NUV_TRACE(GetFxServerTracer, 9, "FxServerImpl::Process() message " << request.GetMethod().GetName());
    Route(request, msg->GetURI());
    // A message released unanswered would be answered "OK": a request this server did not
    // answer (closed, or failed) gets what the HTTP server gives one, 500 and a close.
    KaNuvCore::Quietly([&] {
        if (request->IsResponsePending()) Refuse(request, HttpStatusTable::InternalServerError);
    });
}

// ---- routing ----

void FxServerImpl::Route(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    // A closed server answers nothing here; on the message path, Process then sends a 500.
    if (closed_.load()) return;
    try {
        // The checks come before the counter, so a refused request is never counted as in
        // progress. A ".." anywhere in the raw path is refused with 400: for example "/a..b.txt",
        // even though FindName would accept it.
        if (IsAuthRequired() && !request.Authenticated()) {
            NUV_TRACE(GetFxServerTracer, 1, "FxServerImpl::Process() refused: the request is not authenticated");
            SendNotAllowedResponse(request);
            return;
        }
        if (uri.GetPath().Std().find("..") != std::string::npos) {
            FxFileOps::SendBadRequest(request);
            return;
        }
        std::string name;
        // FindName also checks the name decoded from the Filename header, which the raw-path test
        // above never sees.
        if (!FxFileOps::FindName(request, uri, name)) {
            NUV_TRACE(GetFxServerTracer, 1, "FxServerImpl::Process() refused: the file name leaves the directories");
            FxFileOps::SendBadRequest(request);
            return;
        }
        // This fails only after Close, and the request is then left unanswered here.
        if (!IncreaseCounter()) return;
        // The guard decrements the counter on every way out of RouteByMethod, exceptions included.
        struct Leave {
            FxServerImpl* server;
            ~Leave() {
                KaNuvCore::Quietly([this] { server->DecreaseCounter(); });
            }
        } leave{this};
        RouteByMethod(request, uri, name);
    } catch (const KaPaxMsg::Exception_t& e) {
        // The request may be left unanswered: the HTTP server answers it.
        NUV_TRACE(GetFxServerTracer, 1, "FxServerImpl::Process() caught: " << e);
    } catch (const std::exception& e) {
        NUV_TRACE(GetFxServerTracer, 1, "FxServerImpl::Process() caught: " << e.what());
    }
}

void FxServerImpl::RouteByMethod(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri,
                                 const std::string& name) {
    using KaNuvHttp::HttpMethodTable;
    const KaNuvHttp::HttpMethod& method = request.GetMethod();
    if (method == HttpMethodTable::GET) {
        // GET needs read permission on the path in the base directory, and PUT needs write
        // permission on the path in the upload directory.
        if (IsRequestAllowed(request, true, files_->DownloadPath(name)))
            files_->GetFile(request, uri);
        else
            SendNotAllowedResponse(request);
    } else if (method == HttpMethodTable::PUT) {
        if (IsRequestAllowed(request, false, files_->UploadPath(name)))
            files_->PutFile(request, uri);
        else
            SendNotAllowedResponse(request);
    } else if (method == HttpMethodTable::HEAD) {
        // The probe prepares an upload: it may look at the partial and the uploaded file only
        // when that upload would be allowed, and at the base directory's file only when reading
        // it would be too.
        if (!IsRequestAllowed(request, false, files_->UploadPath(name))) {
            SendNotAllowedResponse(request);
            return;
        }
        const bool readBase = IsRequestAllowed(request, true, files_->DownloadPath(name));
        (readBase ? files_ : uploadOnlyFiles_)->HeadRequest(request, uri);
    } else {
        Refuse(request, HttpStatusTable::MethodNotAllowed);
    }
}

bool FxServerImpl::IsRequestAllowed(KaNuvHttp::HttpInputRequest& request, bool read, const KaPaxStr::String_t& path) {
    // The originator and the authentication are read before locking. The handler is then asked
    // under handlerMutex_, so it cannot be swapped or detached during the call.
    const KaPaxStr::String_t originator(request.GetOriginatorID());
    const bool authenticated = request.Authenticated();
    KaPaxThread::MutexLock_t lock(handlerMutex_);
    const bool allowed =
        notifyHandler_ != nullptr ? notifyHandler_->IsAllowed(path, read, originator, authenticated) : baseConfigured_;
    NUV_TRACE(GetFxServerTracer, 9,
              "FxServerImpl::IsRequestAllowed() " << path << (read ? " read: " : " write: ") << allowed);
    return allowed;
}

void FxServerImpl::SendNotAllowedResponse(KaNuvHttp::HttpInputRequest& request) {
    Refuse(request, HttpStatusTable::Forbidden);
}

bool FxServerImpl::IncreaseCounter() {
    KaPaxThread::MutexLock_t lock(handlerMutex_);
    // closed_ is tested under the same mutex under which Close sets it, so once Close has released
    // the mutex, no new request is counted.
    if (closed_.load()) return false;
    ++requestsInProgress_;
    return true;
}

void FxServerImpl::DecreaseCounter() {
    KaPaxThread::MutexLock_t lock(handlerMutex_);
    --requestsInProgress_;
    // After Close, the handler is released only when the last request in progress leaves, so no
    // running request loses it.
    if (closed_.load() && requestsInProgress_ == 0) RemoveHandlerLocked();
}

void FxServerImpl::RemoveHandlerLocked() {
    // The field is cleared before Detach, so a later call finds nullptr and detaches nothing.
    FxHandler* removed = std::exchange(notifyHandler_, nullptr);
    if (removed != nullptr) KaNuvCore::Quietly([&] { removed->Detach(); });
}

// ---- handler, status, close ----

void FxServerImpl::SetNotifyHandler(FxHandler* handler) {
    KaPaxThread::MutexLock_t lock(handlerMutex_);
    // Passing nullptr only removes the current handler. Any handler that is set is attached while
    // the mutex is held.
    FxHandler* former = std::exchange(notifyHandler_, nullptr);
    if (former != nullptr) former->Detach();
    if (handler != nullptr) {
        handler->Attach();
        notifyHandler_ = handler;
    }
}

KaNuvMsg::Messenger FxServerImpl::GetMessenger() {
    KaPaxThread::MutexLock_t lock(handlerMutex_);
    return messenger_;
}

const FxStatus* FxServerImpl::GetStatus() {
    KaPaxThread::MutexLock_t lock(handlerMutex_);
    // The count is copied into status_ under the mutex. The pointer returned refers to the shared
    // status_, which later calls overwrite.
    status_.requestsInProgress = requestsInProgress_;
    return &status_;
}

void FxServerImpl::Close() {
    NUV_METHOD_TRACE(GetFxProcTracer, "FxServer::Close()");
    KaNuvMsg::Messenger messenger;
    {
        KaPaxThread::MutexLock_t lock(handlerMutex_);
        closed_.store(true);
        // Taking the messenger out under the mutex means GetMessenger then returns an empty one,
        // and a second Close returns at the IsNull check.
        messenger = std::exchange(messenger_, KaNuvMsg::Messenger());
    }
    if (messenger.IsNull()) return;
    // Outside the handler mutex: the deregistration waits for the messages being delivered.
    try {
        // Deregistration passes the same handler pointer and flag that StartInternalMessenger used
        // to register.
        messenger.Deregister(static_cast<KaNuvMsg::MsgHandler*>(this), false);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetFxServerTracer, 1, "FxServerImpl::Close() " << e);
    }
    KaNuvCore::Quietly([&] { messenger = KaNuvMsg::Messenger(); });
}

// ---- the handle ----

FxServer::FxServer(const KaPaxConfig::Configuration_t& config, const Options& options) {
    NUV_CREATE_IMPL(FxServerImpl, FxServer, "FxServer::FxServer()", config, options);
}

FxServer::~FxServer() = default;

FxServerImpl* FxServer::Impl(const char* member) const { return NUV_IMPL(FxServerImpl, FxServer, member); }

const FxStatus* FxServer::GetStatus() const { return Impl("FxServer::GetStatus()")->GetStatus(); }

const char* FxServer::GetBasePath() const { return Impl("FxServer::GetBasePath()")->GetBasePath(); }

void FxServer::Close() { Impl("FxServer::Close()")->Close(); }

void FxServer::SetNotifyHandler(FxHandler* handler) { Impl("FxServer::SetNotifyHandler()")->SetNotifyHandler(handler); }

FxServer::operator KaNuvMsg::MsgHandler*() const {
    return static_cast<KaNuvMsg::MsgHandler*>(Impl("FxServer::operator->() MsgHandler *"));
}

FxServer::operator KaNuvHttp::URIHandler*() const {
    return static_cast<KaNuvHttp::URIHandler*>(Impl("FxServer::operator->() URIHandler *"));
}

FxServerImpl* FxServer::operator->() const { return static_cast<FxServerImpl*>(impl); }

}  // namespace KaNuvFx
