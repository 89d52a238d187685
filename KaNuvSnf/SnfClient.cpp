/*
 * Implements the store-and-forward client: SnfClientImpl joins a request store, an HTTP forwarder
 * and delivery queues, and SnfClient is the handle applications call. Every SnfClient constructor
 * goes through SnfClientRegistry, keyed by buffer directory, so handles for one directory share
 * one impl, built only when none is live. Initialize reads the settings, makes the store hand new
 * delivery orders to this client, queues the stored ones and may start delivery; the destructor
 * undoes these in reverse. Clearing and retargeting go through Paused, which stops running
 * delivery and restarts it afterwards.
 */
#include "KaNuvSnf/SnfClient.h"
#include <exception>
#include <thread>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/HttpForwarder.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfClientRegistry.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfConfigLevels.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvSnf {

using KaPaxConfig::Configuration_t;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;

namespace {

KaNuvHttp::HttpClient ClientOf(const KaNuvMsg::Messenger& messenger) {
    // A null messenger gives the forwarder a default-constructed HttpClient.
    if (messenger.IsNull()) return KaNuvHttp::HttpClient();
    return messenger->GetHttpClient();
}

// KEEP_CONNECTIONS_OPEN as the first level with a value reads it; false when none has one.
bool KeepConnections(const SnfConfigLevels& levels) {
    for (const Configuration_t* level : {&levels.passed, &levels.extension, &levels.base}) {
        // The first level that holds the key decides, even with false: for example, passed unset,
        // extension "false" and base "true" give false.
        if (!level->IsNull() && !level->GetAttrValue("KEEP_CONNECTIONS_OPEN").IsEmpty())
            return level->GetBool("KEEP_CONNECTIONS_OPEN");
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SnfClientImpl

SnfClientImpl::SnfClientImpl(const Configuration_t& cfg, const KaNuvMsg::Messenger& messenger, bool startDelivery)
    : forwarder_(std::make_unique<HttpForwarder>(ClientOf(messenger))), messenger_(messenger) {
    store_ = std::make_unique<SnfStore>(cfg);
    Initialize(cfg, startDelivery);
}

SnfClientImpl::SnfClientImpl(const Configuration_t& cfg, const KaNuvHttp::HttpClient& client, bool startDelivery)
    : forwarder_(std::make_unique<HttpForwarder>(client)) {
    store_ = std::make_unique<SnfStore>(cfg);
    // With no messenger passed, one is built from cfg with RegisterWithCb(false) and
    // SendOnly(true).
    messenger_ = KaNuvMsg::Messenger(cfg, KaNuvMsg::Messenger::Options().RegisterWithCb(false).SendOnly(true));
    Initialize(cfg, startDelivery);
}

void SnfClientImpl::Initialize(const Configuration_t& cfg, bool startDelivery) {
    // The queues take the store pointer, so store_ must exist before this call, as both
    // constructors ensure.
    deliveryQueues_ = std::make_unique<DeliveryQueueHandler>(store_.get(), cfg);
    const SnfConfigLevels levels = SnfConfigLevels::Open(cfg);
    forwarder_->SetKeepConnections(KeepConnections(levels));
    const String_t contentType = levels.Value("SNF_CONTENT_TYPE");
    if (!contentType.IsEmpty()) forwarder_->SetContentType(KaPaxArray::CharArray_t(contentType.Std()));
    // A missing, zero or non-numeric MAX_INPUT_BUFFER_SIZE leaves inputBufferLimit_ as it was.
    if (const int limit = levels.Int("MAX_INPUT_BUFFER_SIZE")) inputBufferLimit_ = limit;
    // Looked up and not applied: RC mode changes only through SetRcMode.
    if (!cfg.IsNull()) (void)cfg.GetAttrValue("RC_MODE");
    // New requests file their orders from now on; the stored ones are queued next.
    store_->SetDeliveryOrders(this);
    FillQueues();
    // With startDelivery false the queues are filled, but nothing is sent until StartDelivery.
    if (startDelivery) deliveryQueues_->Start(forwarder_.get());
    NUV_TRACE(GetSnfProcTracer, 1,
              "SnfClientImpl: buffer " << store_->GetBufferPath() << " input buffer " << inputBufferLimit_
                                       << " keep connections " << forwarder_->GetKeepConnections());
}

SnfClientImpl::~SnfClientImpl() {
    // No order may reach the queues once they stop, and no thread may touch the store after.
    if (store_) store_->SetDeliveryOrders(nullptr);
    if (deliveryQueues_) KaNuvCore::Quietly([&] { StopQueues(true); });
    deliveryQueues_.reset();
    // Waits for the body removals that the stopped deliveries started, before the store is
    // destroyed along with the members.
    if (store_) store_->GetFileHandler().WaitForRemovals();
}

void SnfClientImpl::DestroyThis() {
    // False means a lookup took this client up again after its count fell to 0, so it lives on.
    if (!SnfClientRegistry::Leave(this)) return;
    // Copied because `this` is gone by the time Gone needs the key.
    const std::string key = registryKey_;
    if (SnfClientRegistry::OnDeliveryThread()) {
        // The thread may be one of this client's workers, which the release waits for: the
        // release goes on a thread of its own.
        std::thread([this, key] {
            delete this;
            // Gone follows the delete, so a creator waiting for this directory builds its client
            // only after this one is destroyed.
            SnfClientRegistry::Gone(key);
        }).detach();
        return;
    }
    delete this;
    SnfClientRegistry::Gone(key);
}

template <class Change>
auto SnfClientImpl::Paused(Change change) {
    // 1 is the running state as GetDeliveryStatus reports it.
    const bool running = GetDeliveryStatus() == 1;
    if (running) StopDelivery();
    // Resume restarts delivery in its destructor, after change returns or throws, and only if
    // delivery was running before. A failing restart is swallowed, so the change's result or
    // exception passes on.
    struct Resume {
        SnfClientImpl* self;
        bool running;
        ~Resume() {
            if (running) KaNuvCore::Quietly([&] { self->StartDelivery(); });
        }
    } resume{this, running};
    return change();
}

SnfOutputRequest SnfClientImpl::CreateSnfOutputRequest(const SnfClient& self, const URI_t& target,
                                                       const SnfOutputRequest::Options& options) {
    SnfOutputRequest request(
        new SnfOutputRequestImpl(self, store_.get(), forwarder_.get(), inputBufferLimit_, options));
    request->AddTarget(target, options);
    return request;
}

bool SnfClientImpl::CancelRequest(unsigned int rid) {
    try {
        // A false Cancel and an IOException both give false; only the trace tells them apart.
        if (store_->Cancel(rid)) return true;
        NUV_TRACE(GetSnfProcTracer, 1, "SnfClientImpl::CancelRequest() RemoveRequest failed.");
    } catch (const KaPaxIo::IOException_t&) {
        NUV_TRACE(GetSnfProcTracer, 1, "SnfClientImpl::CancelRequest() IOException caught.");
    }
    return false;
}

int SnfClientImpl::CancelRequest(const String_t& pattern) { return store_->Cancel(pattern); }

int SnfClientImpl::ClearMsgBuffer() {
    return Paused([&] {
        // The queued orders name request IDs that start again at 1: they go with the requests,
        // and stay when the store could not be cleared.
        const int cleared = store_->Clear(-1);
        deliveryQueues_->ClearQueues();
        return cleared;
    });
}

SnfBufferedRequest SnfClientImpl::GetBufferedRequest(const SnfClient& self, unsigned int rid) {
    SnfBufferedRequest request = store_->GetBufferedRequest(rid);
    // The request keeps the SnfClient handle alive and asks the nested BufferedRequestClient for
    // its status.
    if (!request.IsNull()) request->SetClient(self, &bufferedRequestClient_);
    return request;
}

int SnfClientImpl::GetCurrentMsgBufferSize() const { return static_cast<int>(store_->GetCurrentBufferSize()); }

int SnfClientImpl::GetDeliveryStatus() const { return deliveryQueues_->IsStarted() ? 1 : 0; }

int SnfClientImpl::GetRequestCount() const { return static_cast<int>(store_->GetRequestCount()); }

int SnfClientImpl::GetRequestCount(const String_t& pattern) const {
    return static_cast<int>(store_->GetRequestCount(pattern));
}

SnfStatus SnfClientImpl::GetRequestStatus(unsigned int rid) const { return store_->GetRequestSnfStatus(rid); }

SnfStatus SnfClientImpl::GetRequestStatus(unsigned int rid, const URI_t& target) const {
    // The target as the store keeps it: its text form parsed again.
    return store_->GetRequestSnfStatus(rid, URI_t(target.ToString()));
}

RequestStatus SnfClientImpl::GetTargetStatusInfo(unsigned int rid) const { return store_->GetRequestStatus(rid); }

KeyList SnfClientImpl::GetAllRIDs() const { return store_->GetKeyList(); }

INotify* SnfClientImpl::RegisterForNotification(INotify* handler) { return store_->SetNotificationHandler(handler); }

bool SnfClientImpl::StartDelivery() { return deliveryQueues_->Start(forwarder_.get()); }

// forGood is true only from the destructor; StopDelivery passes false.
bool SnfClientImpl::StopQueues(bool forGood) {
    // A delivery that has not ended within StopGraceMs is cut rather than waited for: a target
    // that keeps silent would hold the stop for the response time-out. Its order stays for another
    // try. One that answers within the grace ends on its own: cut after its body went, it would be
    // sent again.
    struct Cut {
        HttpForwarder& forwarder;
        // Set only by the callback, so the forwarder's cut is lifted when Stop returns or throws,
        // and only if it was applied.
        bool on = false;
        ~Cut() {
            if (on) forwarder.CutDeliveries(false);
        }
    } cut{*forwarder_};
    return deliveryQueues_->Stop(forGood, StopGraceMs, [&cut] {
        cut.forwarder.CutDeliveries(true);
        cut.on = true;
    });
}

bool SnfClientImpl::StopDelivery() {
    const bool stopped = StopQueues(false);
    // The bodies of the requests delivered so far are gone once the stop returns.
    store_->GetFileHandler().WaitForRemovals();
    return stopped;
}

void SnfClientImpl::ChangeTarget(const URI_t& from, const URI_t& to, const String_t& targetId, bool setTargetId) {
    // The store's URI change runs with delivery stopped, and delivery restarts afterwards if it
    // was running.
    Paused([&] { return store_->ChangeUri(from, to, targetId, setTargetId); });
}

void SnfClientImpl::CloseUnusedConnections() { forwarder_->CloseUnusedConnections(); }

bool SnfClientImpl::GetRcMode() const { return store_->GetRcMode(); }

void SnfClientImpl::SetRcMode(bool rcMode) { store_->SetRcMode(rcMode); }

void SnfClientImpl::FillQueues() { store_->FillQueues(this); }

void SnfClientImpl::AddDeliveryOrder(DeliveryQueueMember& order) { deliveryQueues_->AddDeliveryOrder(order); }

void SnfClientImpl::AddDeliveryOrders(std::vector<DeliveryQueueMember>& orders) {
    deliveryQueues_->AddDeliveryOrders(orders);
}

int SnfClientImpl::BufferedRequestClient::GetRequestStatus(unsigned int rid) {
    return owner_.store_->GetRequestSnfStatus(rid);
}

int SnfClientImpl::BufferedRequestClient::GetTargetStatus(unsigned int rid, const URI_t& target) {
    // Goes through the owner so that the target is parsed again into the form the store keeps.
    return owner_.GetRequestStatus(rid, target);
}

// ---------------------------------------------------------------------------------------------
// SnfClient

namespace {

// The client of the directory `cfg` names: the live one, or one built by `make`.
SnfClientImpl* Acquire(const Configuration_t& cfg, const std::function<SnfClientImpl*()>& make) {
    // KeyOf creates the buffer directory when it is missing.
    return SnfClientRegistry::Acquire(SnfClientRegistry::KeyOf(cfg), [&] {
        SnfClientImpl* made = make();
        // make uses new(std::nothrow), so null means out of memory; the throw passes through
        // Acquire and enters nothing.
        if (!made)
            KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Snf, "SnfClient::SnfClient()", __FILE__,
                                             __LINE__);
        return made;
    });
}

}  // namespace

SnfClient::SnfClient(const Configuration_t& cfg) {
    SnfClientImpl* impl = Acquire(cfg, [&] {
        const KaNuvMsg::Messenger messenger(cfg, KaNuvMsg::Messenger::Options().SendOnly(true));
        // The messenger is built only when a new impl is needed; a live impl for the directory is
        // shared, and cfg's messenger settings do not reach it.
        return new (std::nothrow) SnfClientImpl(cfg, messenger, true);
    });
    Attach(impl);
    // Gives back the reference Acquire added for the caller.
    impl->Release();
}

SnfClient::SnfClient(const Configuration_t& cfg, const KaNuvMsg::Messenger& messenger)
    : SnfClient(cfg, messenger, true) {}

SnfClient::SnfClient(const Configuration_t& cfg, const KaNuvMsg::Messenger& messenger, bool startDelivery) {
    // startDelivery applies only when this call builds the impl; a live impl keeps its delivery
    // state.
    SnfClientImpl* impl = Acquire(cfg, [&] { return new (std::nothrow) SnfClientImpl(cfg, messenger, startDelivery); });
    Attach(impl);
    impl->Release();
}

SnfClient::SnfClient(const Configuration_t& cfg, KaNuvHttp::HttpClient client) : SnfClient(cfg, client, true) {}

SnfClient::SnfClient(const Configuration_t& cfg, KaNuvHttp::HttpClient client, bool startDelivery) {
    SnfClientImpl* impl = Acquire(cfg, [&] { return new (std::nothrow) SnfClientImpl(cfg, client, startDelivery); });
    Attach(impl);
    impl->Release();
}

SnfClient::SnfClient(SnfClientImpl* impl) noexcept : KaNuvCore::Object(impl) {}

SnfClient::~SnfClient() = default;

// Unchecked: a null handle yields a null pointer, whereas the public members below go through
// Checked.
SnfClientImpl* SnfClient::operator->() const noexcept { return static_cast<SnfClientImpl*>(impl); }

SnfClientImpl* SnfClient::Checked(const char* member, const char* file, int line) const {
    return CheckedImpl<SnfClientImpl>(KaNuvCore::ExceptionTracer::Snf, member, file, line);
}

// Builds the member name by literal concatenation, for example "SnfClient::ClearMsgBuffer()", for
// the null-handle error.
#define SNF_CLIENT_IMPL(member) Checked("SnfClient::" member "()", __FILE__, __LINE__)

SnfOutputRequest SnfClient::CreateSnfOutputRequest(const URI_t& target) const {
    return SNF_CLIENT_IMPL("CreateSnfOutputRequest")
        ->CreateSnfOutputRequest(*this, target, SnfOutputRequest::Options());
}
SnfOutputRequest SnfClient::CreateSnfOutputRequest(const URI_t& target,
                                                   const SnfOutputRequest::Options& options) const {
    return SNF_CLIENT_IMPL("CreateSnfOutputRequest")->CreateSnfOutputRequest(*this, target, options);
}
bool SnfClient::CancelRequest(unsigned int rid) const { return SNF_CLIENT_IMPL("CancelRequest")->CancelRequest(rid); }
int SnfClient::CancelRequest(const String_t& pattern) const {
    return SNF_CLIENT_IMPL("CancelRequest")->CancelRequest(pattern);
}
int SnfClient::ClearMsgBuffer() const { return SNF_CLIENT_IMPL("ClearMsgBuffer")->ClearMsgBuffer(); }
SnfBufferedRequest SnfClient::GetBufferedRequest(unsigned int rid) const {
    return SNF_CLIENT_IMPL("GetBufferedRequest")->GetBufferedRequest(*this, rid);
}
int SnfClient::GetCurrentMsgBufferSize() const {
    return SNF_CLIENT_IMPL("GetCurrentMsgBufferSize")->GetCurrentMsgBufferSize();
}
int SnfClient::GetDeliveryStatus() const { return SNF_CLIENT_IMPL("GetDeliveryStatus")->GetDeliveryStatus(); }
int SnfClient::GetRequestCount() const { return SNF_CLIENT_IMPL("GetRequestCount")->GetRequestCount(); }
int SnfClient::GetRequestCount(const String_t& pattern) const {
    return SNF_CLIENT_IMPL("GetRequestCount")->GetRequestCount(pattern);
}
SnfStatus SnfClient::GetRequestStatus(unsigned int rid) const {
    return SNF_CLIENT_IMPL("GetRequestStatus")->GetRequestStatus(rid);
}
SnfStatus SnfClient::GetRequestStatus(unsigned int rid, const URI_t& target) const {
    return SNF_CLIENT_IMPL("GetRequestStatus")->GetRequestStatus(rid, target);
}
RequestStatus SnfClient::GetTargetStatusInfo(unsigned int rid) const {
    return SNF_CLIENT_IMPL("GetTargetStatusInfo")->GetTargetStatusInfo(rid);
}
KeyList SnfClient::GetAllRIDs() const { return SNF_CLIENT_IMPL("GetAllRIDs")->GetAllRIDs(); }
INotify* SnfClient::RegisterForNotification(INotify* handler) const {
    return SNF_CLIENT_IMPL("RegisterForNotification")->RegisterForNotification(handler);
}
bool SnfClient::StartDelivery() const { return SNF_CLIENT_IMPL("StartDelivery")->StartDelivery(); }
bool SnfClient::StopDelivery() const { return SNF_CLIENT_IMPL("StopDelivery")->StopDelivery(); }
void SnfClient::ChangeTarget(const URI_t& from, const URI_t& to, const String_t& targetId) const {
    SNF_CLIENT_IMPL("ChangeTarget")->ChangeTarget(from, to, targetId, true);
}
void SnfClient::ChangeTarget(const URI_t& from, const URI_t& to) const {
    // The two-argument form passes an empty ID with setTargetId false; the three-argument form
    // passes true.
    SNF_CLIENT_IMPL("ChangeTarget")->ChangeTarget(from, to, String_t(""), false);
}
void SnfClient::CloseUnusedConnections() const { SNF_CLIENT_IMPL("CloseUnusedConnections")->CloseUnusedConnections(); }

#undef SNF_CLIENT_IMPL

}  // namespace KaNuvSnf
