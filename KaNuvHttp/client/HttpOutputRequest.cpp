/*
 * The handle side of an outgoing request: each member checks that the handle is not null, throwing
 * through ThrowNullHandle, and then forwards to HttpOutputRequestImpl, after checking arguments
 * where the handle sets its own rules. Options wraps an OptionsImpl that it alone owns. SetHeader
 * keeps back the fields the implementation writes itself, and values that hold line breaks.
 */
#include "KaNuvHttp/HttpOutputRequest.h"
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/IPCache.h"

namespace KaNuvHttp {

namespace {

// Gives the implementation behind `request`; `member` names the caller in the null-handle error,
// which is thrown before anything is forwarded.
HttpOutputRequestImpl* CheckedRequest(const HttpOutputRequest& request, const char* member) {
    if (request.IsNull())
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::HttpClient, member, __FILE__, __LINE__);
    return request.operator->();
}

}  // namespace

HttpOutputRequest::Options::Options() : impl_(new OptionsImpl()) {}

HttpOutputRequest::Options::Options(bool pipeline, bool memoryBased, const KaPaxStr::String_t& targetId)
    : impl_(new OptionsImpl(pipeline, memoryBased, targetId)) {}

// Each Options owns its own OptionsImpl: a copy is a new one and never shares the other's.
HttpOutputRequest::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

// Copies into the existing impl instead of replacing the pointer, so impl_ stays owned and valid;
// a self-assignment copies onto itself.
HttpOutputRequest::Options& HttpOutputRequest::Options::operator=(const Options& other) {
    *impl_ = *other.impl_;
    return *this;
}

HttpOutputRequest::Options::~Options() { delete impl_; }

HttpOutputRequest::Options& HttpOutputRequest::Options::PipelineRequest(bool on) {
    impl_->PipelineRequest(on);
    return *this;
}

HttpOutputRequest::Options& HttpOutputRequest::Options::SetMemoryBased(bool on) {
    impl_->SetMemoryBased(on);
    return *this;
}

HttpOutputRequest::Options& HttpOutputRequest::Options::SetTargetID(const KaPaxStr::String_t& targetId) {
    impl_->SetTargetID(targetId);
    return *this;
}

// Only a pair with both parts non-empty goes into the shared IPCache; otherwise nothing happens,
// and the options themselves are never changed.
HttpOutputRequest::Options& HttpOutputRequest::Options::SetNameResolutionInfo(const KaPaxArray::CharArray_t& ipAddress,
                                                                              const KaPaxArray::CharArray_t& hostName) {
    if (!ipAddress.IsEmpty() && !hostName.IsEmpty()) IPCache::AddToIPCache(ipAddress, hostName);
    return *this;
}

HttpOutputRequest::HttpOutputRequest(HttpOutputRequestImpl* impl) : KaPaxIo::OutputStream_t(impl) {}

HttpOutputRequest::~HttpOutputRequest() = default;

// No null check here: members that may meet a null handle go through CheckedRequest.
HttpOutputRequestImpl* HttpOutputRequest::operator->() const {
    return static_cast<HttpOutputRequestImpl*>(impl_.Get());
}

const KaPaxNet::URI_t& HttpOutputRequest::GetURI() const {
    return CheckedRequest(*this, "HttpOutputRequest::GetURI()")->GetURI();
}

const HttpClient& HttpOutputRequest::GetClient() const {
    return CheckedRequest(*this, "HttpOutputRequest::GetClient()")->GetClient();
}

const char* HttpOutputRequest::GetHeader(const HttpHeaderKey& key) const {
    return CheckedRequest(*this, "HttpOutputRequest::GetHeader()")->GetHeader(key);
}

void HttpOutputRequest::SetNuvServer(bool on) const {
    CheckedRequest(*this, "HttpOutputRequest::SetNuvServer()")->SetNuvServer(on);
}

bool HttpOutputRequest::IsNuvServer() const {
    return CheckedRequest(*this, "HttpOutputRequest::IsNuvServer()")->IsNuvServer();
}

void HttpOutputRequest::SetHeader(const HttpHeaderKey& key, const char* value) const {
    HttpOutputRequestImpl* impl = CheckedRequest(*this, "HttpOutputRequest::SetHeader()");
    // The framing, host, user agent, connection and expectation fields are written by the
    // implementation; setting any of them throws IllegalArgumentError_t naming the key.
    for (HttpHeaderKey::E own : {HttpHeaderKey::TransferEncoding, HttpHeaderKey::UserAgent, HttpHeaderKey::Host,
                                 HttpHeaderKey::Connection, HttpHeaderKey::ContentLength, HttpHeaderKey::Expect}) {
        if (key == own)
            NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpClient,
                      KaNuvCore::Messages::Error(KaNuvCore::Messages::HeaderNotSettable) << key.GetName());
    }
    // A CR or LF would end the field line and start another one inside the head, so it is refused;
    // a null value is set as an empty one.
    if (value && std::strpbrk(value, "\r\n"))
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::HeaderLineBreak));
    impl->SetHeader(key, value ? value : "");
}

void HttpOutputRequest::SetBodyLength(int length) const {
    HttpOutputRequestImpl* impl = CheckedRequest(*this, "HttpOutputRequest::SetBodyLength()");
    // Zero is accepted; a negative length is refused here, though the implementation would take it
    // as a chunked body.
    if (length < 0)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpClient,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::BodyLengthNegative));
    impl->SetBodyLength(length);
}

void HttpOutputRequest::SetConnectionClose() const {
    CheckedRequest(*this, "HttpOutputRequest::SetConnectionClose()")->SetConnectionClose();
}

HttpInputResponse HttpOutputRequest::ReceiveResponse() {
    // Reads the full head (statusOnly false), and a NotFound answer may lead to the server lookup
    // (allowLocate true).
    return CheckedRequest(*this, "HttpOutputRequest::ReceiveResponse()")->ReceiveResponse(false, true);
}

const char* HttpOutputRequest::GetServerID() const {
    return CheckedRequest(*this, "HttpOutputRequest::GetServerID()")->GetServerID();
}

bool HttpOutputRequest::Authenticated() const {
    return CheckedRequest(*this, "HttpOutputRequest::Authenticated()")->Authenticated();
}

}  // namespace KaNuvHttp
