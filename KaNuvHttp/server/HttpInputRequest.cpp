/*
 * Wraps an HttpInputRequestImpl in a handle: each accessor passes through Checked, which throws a
 * null-handle error naming the accessor when the handle holds nothing, then forwards the call
 * unchanged. CreateResponse also refuses a 100 status before that check.
 */
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"

namespace KaNuvHttp {

HttpInputRequest::HttpInputRequest(HttpInputRequestImpl* implementation) : InputStream_t(implementation) {}

HttpInputRequest::~HttpInputRequest() = default;

// Unchecked: with a null handle this returns a null pointer, so public members go through Checked
// instead.
HttpInputRequestImpl* HttpInputRequest::operator->() const noexcept {
    return static_cast<HttpInputRequestImpl*>(GetImpl());
}

// member is only the label put into the thrown error; it lets the trace name the accessor that was
// called on an empty handle.
HttpInputRequestImpl* HttpInputRequest::Checked(const char* member) const {
    if (IsNull())
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::HttpServer, member, __FILE__, __LINE__);
    return operator->();
}

const char* HttpInputRequest::GetOriginatorID() const {
    return Checked("HttpInputRequest::GetOriginatorID()")->GetOriginatorID();
}

bool HttpInputRequest::Authenticated() const { return Checked("HttpInputRequest::Authenticated()")->Authenticated(); }

const HttpServerConnection& HttpInputRequest::GetConnection() const {
    return Checked("HttpInputRequest::GetConnection()")->GetConnection();
}

const KaPaxNet::URI_t& HttpInputRequest::GetURI() const { return Checked("HttpInputRequest::GetURI()")->GetURI(); }

const HttpMethod& HttpInputRequest::GetMethod() const { return Checked("HttpInputRequest::GetMethod()")->GetMethod(); }

const char* HttpInputRequest::GetProtocolVersion() const {
    return Checked("HttpInputRequest::GetProtocolVersion()")->GetProtocolVersion();
}

// The implementation reads the request head on first use, so this call may read from the
// connection.
const char* HttpInputRequest::GetHeader(const HttpHeaderKey& key) const {
    return Checked("HttpInputRequest::GetHeader()")->GetHeader(key);
}

int HttpInputRequest::GetHeaderCount() const { return Checked("HttpInputRequest::GetHeaderCount()")->GetHeaderCount(); }

HttpHeaderKey HttpInputRequest::GetHeaderKey(int i) {
    return Checked("HttpInputRequest::GetHeaderKey()")->GetHeaderKey(i);
}

const char* HttpInputRequest::GetHeaderValue(int i) const {
    return Checked("HttpInputRequest::GetHeaderValue()")->GetHeaderValue(i);
}

void HttpInputRequest::ReceiveBody(int maxLength) const {
    Checked("HttpInputRequest::ReceiveBody()")->ReceiveBody(maxLength);
}

HttpOutputResponse HttpInputRequest::CreateResponse(const HttpStatus& status) {
    // The interim "100 Continue" is sent by the implementation itself when the body is first read.
    // This test runs before Checked, so a null handle asked for Continue reports the illegal
    // argument.
    if (status == HttpStatusTable::Continue) {
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpServer,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ResponseStatus100Refused));
    }
    // The implementation allows one response per request; a second call throws.
    return Checked("HttpInputRequest::CreateResponse()")->CreateResponse(status);
}

}  // namespace KaNuvHttp
