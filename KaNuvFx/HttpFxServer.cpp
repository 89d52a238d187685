// The older-interface file-transfer server: builds the wrapped server from the configuration's
// SECURE_COMM and the base path, copies its status once, and counts the requests it passes on.
#include "KaNuvFx/HttpFxServer.h"
#include <strings.h>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxServerImpl.h"
#include "KaNuvFx/HttpFxServerImpl.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// Authentication is off unless SECURE_COMM is set and equals "SSL" in any letter case: "ssl" turns
// it on, while "TLS" or an unset value leaves it off.
KaNuvFx::FxServer::Options WrappedOptions(const KaPaxConfig::Configuration_t& config, const char* basePath) {
    KaNuvFx::FxServer::Options options;
    options.SetRequireAuthentication(false).SetBasePath(basePath);
    const KaPaxStr::String_t secure = config.GetValue("SECURE_COMM");
    if (!secure.IsNull() && strcasecmp(secure.c_str(), "SSL") == 0) options.SetRequireAuthentication(true);
    return options;
}

}  // namespace

FxServerImpl::FxServerImpl(const KaPaxConfig::Configuration_t& config, const char* basePath)
    : server_(config, WrappedOptions(config, basePath)) {
    // The wrapped status is copied once here, so later changes in the wrapped server do not show.
    // Only requestsInProgress moves, counted by Process.
    const KaNuvFx::FxStatus* wrapped = server_.GetStatus();
    status_.maxRequests = wrapped->GetMaxRequests();
    status_.baseDirectory = wrapped->GetBaseDirectory().Std();
    status_.tempDirectory = wrapped->GetTempDirectory().Std();
    status_.uploadDirectory = wrapped->GetUploadDirectory().Std();
}

FxServerImpl::~FxServerImpl() = default;

void FxServerImpl::Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        status_.requestsInProgress.fetch_add(1);
    }
    // The decrement sits in a destructor so it also runs when the wrapped Process throws;
    // otherwise the count would stay raised.
    struct Leave {
        FxServerImpl* server;
        ~Leave() {
            KaPaxThread::MutexLock_t lock(server->mutex_);
            server->status_.requestsInProgress.fetch_sub(1);
        }
    } leave{this};
    static_cast<URIHandler*>(server_.operator->())->Process(request, uri);
}

const char* FxServerImpl::GetURI() { return server_.GetBasePath(); }

bool FxServerImpl::GetThreadAwareFlag() const {
    return static_cast<URIHandler*>(server_.operator->())->GetThreadAwareFlag();
}

bool FxServerImpl::GetMemoryBasedFlag() const {
    return static_cast<URIHandler*>(server_.operator->())->GetMemoryBasedFlag();
}

// A registration's Attach and Detach add and release a reference on this engine, which keeps the
// wrapped server alive while registered.
void FxServerImpl::Attach() { AddRef(); }

void FxServerImpl::Detach() { Release(); }

void FxServerImpl::Close() { server_.Close(); }

// ---- the handle ----

FxServer::FxServer(const KaPaxConfig::Configuration_t& config, const char* basePath) {
    NUV_CREATE_IMPL(FxServerImpl, FxServer, "FxServer::FxServer", config, basePath);
}

FxServer::~FxServer() = default;

FxServerImpl* FxServer::Impl(const char* member) const { return NUV_IMPL(FxServerImpl, FxServer, member); }

// The pointer points into the engine and is valid only while the engine lives.
const FxStatus* FxServer::GetStatus() const { return Impl("FxServer::GetStatus()")->GetStatus(); }

void FxServer::Close() { Impl("FxServer::Close()")->Close(); }

FxServer::operator URIHandler*() const { return static_cast<URIHandler*>(Impl("FxServer::operator URIHandler *()")); }

FxServerImpl* FxServer::operator->() const { return static_cast<FxServerImpl*>(impl); }

}  // namespace KaNuvHttp
