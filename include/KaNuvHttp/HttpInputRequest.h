// Handle on one request a server connection received; the handle is itself the input
// stream over the request body. Copies share the request.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

class HttpInputRequestImpl;
class HttpOutputResponse;
class HttpServerConnection;

class HttpInputRequest : public KaPaxIo::InputStream_t {
public:
    HttpInputRequest() = default;
    explicit HttpInputRequest(HttpInputRequestImpl* implementation);
    ~HttpInputRequest() override;

    bool IsNull() const noexcept { return InputStream_t::IsNull(); }
    // The sender: the peer's certificate ID, or the "SenderID" field (see the implementation).
    const char* GetOriginatorID() const;
    bool Authenticated() const;
    const HttpServerConnection& GetConnection() const;
    // The request URI as it came, made absolute with the "Host" field.
    const KaPaxNet::URI_t& GetURI() const;
    const HttpMethod& GetMethod() const;
    const char* GetProtocolVersion() const;
    // Reads the header block first when it has not been read.
    const char* GetHeader(const HttpHeaderKey& key) const;
    int GetHeaderCount() const;
    HttpHeaderKey GetHeaderKey(int i);
    const char* GetHeaderValue(int i) const;
    // Reads the whole body into memory; a `maxLength` of 0 or more bounds it (message 390).
    void ReceiveBody(int maxLength) const;
    // The one response of this request; status 100 is refused (message 50).
    HttpOutputResponse CreateResponse(const HttpStatus& status);

    // Unchecked: null for an empty handle.
    HttpInputRequestImpl* operator->() const noexcept;

private:
    HttpInputRequestImpl* Checked(const char* member) const;
};

}  // namespace KaNuvHttp
