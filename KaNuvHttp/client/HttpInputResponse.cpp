/*
 * Wraps an HttpInputResponseImpl in a handle whose InputStream_t base holds the implementation.
 * Every accessor first checks that the handle is not null, then forwards to the implementation. A
 * null handle raises the null-handle error, naming the member that was called together with this
 * file and line.
 */
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"

namespace KaNuvHttp {

namespace {

// `member` is the caller's name as it appears in the null-handle error.
HttpInputResponseImpl* CheckedResponse(const HttpInputResponse& response, const char* member) {
    if (response.IsNull())
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::HttpClient, member, __FILE__, __LINE__);
    return response.operator->();
}

}  // namespace

HttpInputResponse::HttpInputResponse(HttpInputResponseImpl* impl) : KaPaxIo::InputStream_t(impl) {}

HttpInputResponse::~HttpInputResponse() = default;

HttpInputResponseImpl* HttpInputResponse::operator->() const {
    // The static cast holds because the only constructor shown stores an HttpInputResponseImpl in
    // the base.
    return static_cast<HttpInputResponseImpl*>(impl_.Get());
}

const char* HttpInputResponse::GetOriginatorID() const {
    return CheckedResponse(*this, "HttpInputResponse::GetOriginatorID()")->GetOriginatorID();
}

bool HttpInputResponse::Authenticated() const {
    return CheckedResponse(*this, "HttpInputResponse::Authenticated()")->Authenticated();
}

const HttpOutputRequest& HttpInputResponse::GetRequest() const {
    // The implementation throws an IOException once the response is closed or has no request. The
    // reference points into the implementation and is valid only while the handle holds it.
    return CheckedResponse(*this, "HttpInputResponse::GetRequest()")->GetRequest();
}

const HttpStatus& HttpInputResponse::GetStatus() const {
    return CheckedResponse(*this, "HttpInputResponse::GetStatus()")->GetStatus();
}

const char* HttpInputResponse::GetStatusMessage() const {
    return CheckedResponse(*this, "HttpInputResponse::GetStatusMessage()")->GetStatusMessage();
}

const char* HttpInputResponse::GetProtocolVersion() const {
    return CheckedResponse(*this, "HttpInputResponse::GetProtocolVersion()")->GetProtocolVersion();
}

const char* HttpInputResponse::GetHeader(const HttpHeaderKey& key) const {
    return CheckedResponse(*this, "HttpInputResponse::GetHeader()")->GetHeader(key);
}

int HttpInputResponse::GetHeaderCount() const {
    return CheckedResponse(*this, "HttpInputResponse::GetHeaderCount()")->GetHeaderCount();
}

HttpHeaderKey HttpInputResponse::GetHeaderKey(int index) {
    // Unlike the other accessors this one is not const, and the index is passed through unchecked
    // here.
    return CheckedResponse(*this, "HttpInputResponse::GetHeaderKey()")->GetHeaderKey(index);
}

const char* HttpInputResponse::GetHeaderValue(int index) const {
    return CheckedResponse(*this, "HttpInputResponse::GetHeaderValue()")->GetHeaderValue(index);
}

}  // namespace KaNuvHttp
