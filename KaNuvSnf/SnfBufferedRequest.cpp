/*
 * Wraps one stored request as a readable stream. SnfBufferedRequestImpl holds the request ID, its
 * stored data, an attached body stream, the queue index it must release and the client it asks for
 * status. Read and Available go to the body only while it is open. Close and the destructor close
 * the body and then tell the queue index through CloseByApp. ReleaseIndex clears its pointer
 * before the call, so this happens once. SnfBufferedRequest is the handle: each accessor finds the
 * impl or throws a null-handle error naming the member.
 */
#include "KaNuvSnf/SnfBufferedRequest.h"
#include <ctime>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvSnf {

using KaNuvCore::ExceptionTracer;
using KaNuvCore::Messages;

SnfBufferedRequestImpl::SnfBufferedRequestImpl(unsigned int rid, const SnfRequestStore::RequestData& data)
    : rid_(rid), data_(data) {}

SnfBufferedRequestImpl::~SnfBufferedRequestImpl() {
    // A destructor must not throw, so a failing body close is swallowed here; the index is
    // released either way.
    if (open_) KaNuvCore::Quietly([&] { body_.Close(); });
    ReleaseIndex();
}

void SnfBufferedRequestImpl::Attach(const KaPaxIo::InputStream_t& body) {
    body_ = body;
    // A null body leaves the request closed, so Read and Available then throw AlreadyClosed.
    open_ = !body_.IsNull();
}

void SnfBufferedRequestImpl::SetQueueIndex(SnfQueueItems* items, SnfQueueItems::E1 previous) {
    // Any index set earlier is released first, so replacing it never loses that index's
    // CloseByApp.
    ReleaseIndex();
    items_ = items;
    previous_ = previous;
}

void SnfBufferedRequestImpl::SetClient(const KaNuvCore::Object& keepAlive, ISnfBufferedRequestClient* client) {
    // The handle keeps the object that owns `client` referenced, so the raw pointer stays usable
    // as long as this request holds it.
    clientHandle_ = keepAlive;
    client_ = client;
}

void SnfBufferedRequestImpl::ReleaseIndex() noexcept {
    // The pointer is cleared before the call, so a second release (Close, then the destructor)
    // does nothing.
    SnfQueueItems* items = items_;
    items_ = nullptr;
    if (items) KaNuvCore::Quietly([&] { items->CloseByApp(rid_); });
}

int SnfBufferedRequestImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Snf, Messages::Error(Messages::AlreadyClosed) << "SnfBufferedRequest");
    return body_.Read(buffer, length);
}

int SnfBufferedRequestImpl::Available() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Snf, Messages::Error(Messages::AlreadyClosed) << "SnfBufferedRequest");
    return body_.Available();
}

void SnfBufferedRequestImpl::Close() {
    // open_ falls before the body is closed, so a request whose close throws still counts as
    // closed, and a second Close skips the body.
    const bool wasOpen = open_;
    open_ = false;
    // The index is told even when closing the body fails: delivery must not stay blocked.
    try {
        if (wasOpen) body_.Close();
    } catch (...) {
        ReleaseIndex();
        throw;
    }
    ReleaseIndex();
}

int SnfBufferedRequestImpl::GetTimeout() const {
    // Worked in 64 bits: a timeout 30 s ahead gives 30, one past gives a negative count, and
    // results beyond int range clamp to plus or minus 0x7FFFFFFF.
    const long long left = static_cast<long long>(data_.timeout) - static_cast<long long>(std::time(nullptr));
    if (left < -0x7FFFFFFFLL) return -0x7FFFFFFF;
    return left > 0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<int>(left);
}

int SnfBufferedRequestImpl::GetStatus() const {
    // SetClient is the only setter of client_; a request that never got one fails as a null client
    // handle would.
    if (!client_)
        KaNuvCore::Object::ThrowNullHandle(ExceptionTracer::Snf, "SnfClient::GetRequestStatus()", __FILE__, __LINE__);
    return client_->GetRequestStatus(rid_);
}

int SnfBufferedRequestImpl::GetStatus(const KaPaxNet::URI_t& target) const {
    // Without a client there is no store to ask: the same failure as the summary.
    if (!client_)
        KaNuvCore::Object::ThrowNullHandle(ExceptionTracer::Snf, "SnfClient::GetRequestStatus()", __FILE__, __LINE__);
    return client_->GetTargetStatus(rid_, target);
}

namespace {

SnfBufferedRequestImpl* BufferedImpl(KaPaxIo::InputStreamImpl_t* impl, const char* member, const char* file, int line) {
    if (!impl) KaNuvCore::Object::ThrowNullHandle(ExceptionTracer::Snf, member, file, line);
    // The cast takes every impl to be a SnfBufferedRequestImpl, which is the only type the
    // handle's constructor accepts.
    return static_cast<SnfBufferedRequestImpl*>(impl);
}

}  // namespace

SnfBufferedRequest::SnfBufferedRequest(SnfBufferedRequestImpl* impl) : KaPaxIo::InputStream_t(impl) {}

SnfBufferedRequest::~SnfBufferedRequest() = default;

SnfBufferedRequestImpl* SnfBufferedRequest::operator->() const {
    return BufferedImpl(GetImpl(), "SnfBufferedRequest::operator->()", __FILE__, __LINE__);
}

unsigned int SnfBufferedRequest::GetRID() const {
    return BufferedImpl(GetImpl(), "SnfBufferedRequest::GetRID()", __FILE__, __LINE__)->GetRID();
}
int SnfBufferedRequest::GetPriority() const {
    return BufferedImpl(GetImpl(), "SnfBufferedRequest::GetPriority()", __FILE__, __LINE__)->GetPriority();
}
int SnfBufferedRequest::GetTimeout() const {
    return BufferedImpl(GetImpl(), "SnfBufferedRequest::GetTimeout()", __FILE__, __LINE__)->GetTimeout();
}
int SnfBufferedRequest::GetStatus() const {
    return BufferedImpl(GetImpl(), "SnfBufferedRequest::GetStatus()", __FILE__, __LINE__)->GetStatus();
}
int SnfBufferedRequest::GetStatus(const KaPaxNet::URI_t& target) const {
    return BufferedImpl(GetImpl(), "SnfBufferedRequest::GetStatus()", __FILE__, __LINE__)->GetStatus(target);
}

}  // namespace KaNuvSnf
