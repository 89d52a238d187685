/*
 * Wraps an HttpOutputResponseImpl in a handle: each public call first goes through Checked, which
 * throws a null-handle error naming the call, and then forwards to the implementation. SetHeader
 * and SetBodyLength also check their arguments here, before the implementation's own state checks
 * run.
 */
#include "KaNuvHttp/HttpOutputResponse.h"
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

HttpOutputResponse::HttpOutputResponse(HttpOutputResponseImpl* implementation) : OutputStream_t(implementation) {}

HttpOutputResponse::~HttpOutputResponse() = default;

HttpOutputResponseImpl* HttpOutputResponse::operator->() const noexcept {
    return static_cast<HttpOutputResponseImpl*>(GetImpl());
}

// Each member passes its own name, so the null-handle error says which call was made on an empty
// handle; the pointer returned is the one operator-> gives.
HttpOutputResponseImpl* HttpOutputResponse::Checked(const char* member) const {
    if (IsNull())
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::HttpServer, member, __FILE__, __LINE__);
    return operator->();
}

const HttpInputRequest& HttpOutputResponse::GetRequest() const {
    return Checked("HttpOutputResponse::GetRequest()")->GetRequest();
}

const char* HttpOutputResponse::GetHeader(const HttpHeaderKey& key) const {
    return Checked("HttpOutputResponse::GetHeader()")->GetHeader(key);
}

void HttpOutputResponse::SetHeader(const HttpHeaderKey& key, const char* value) const {
    HttpOutputResponseImpl* impl = Checked("HttpOutputResponse::SetHeader()");
    // These four fields come from the response's own framing: CreateHeader writes Content-Length,
    // Transfer-Encoding and a default Server, and SetConnectionClose writes Connection.
    if (key == HttpHeaderKeyTable::TransferEncoding || key == HttpHeaderKeyTable::Server ||
        key == HttpHeaderKeyTable::ContentLength || key == HttpHeaderKeyTable::Connection) {
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpServer,
                  Messages::Error(Messages::HeaderNotSettable) << key.GetName());
    }
    // A CR or LF in a value would end the field line early, so the rest would be read as another
    // field or as body; a null value skips this check and is forwarded unchanged.
    if (value && std::strpbrk(value, "\r\n")) {
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpServer, Messages::Error(Messages::HeaderLineBreak));
    }
    impl->SetHeader(key, value);
}

void HttpOutputResponse::SetBodyLength(int length) const {
    HttpOutputResponseImpl* impl = Checked("HttpOutputResponse::SetBodyLength()");
    // Negative lengths are refused, so -1, which the implementation uses for a length not yet
    // known, cannot be set from outside.
    if (length < 0)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpServer, Messages::Error(Messages::BodyLengthNegative));
    impl->SetBodyLength(length);
}

void HttpOutputResponse::SetConnectionClose() const {
    Checked("HttpOutputResponse::SetConnectionClose()")->SetConnectionClose();
}

}  // namespace KaNuvHttp
