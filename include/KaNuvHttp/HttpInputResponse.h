// A response the client received: status, header fields, and an input stream
// over the body. Closing it gives the connection back for the next request.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class HttpOutputRequest;
class HttpInputResponseImpl;

class HttpInputResponse : public KaPaxIo::InputStream_t {
public:
    HttpInputResponse() = default;
    explicit HttpInputResponse(HttpInputResponseImpl* impl);
    ~HttpInputResponse() override;

    const char* GetOriginatorID() const;
    bool Authenticated() const;
    const HttpOutputRequest& GetRequest() const;
    const HttpStatus& GetStatus() const;
    const char* GetStatusMessage() const;
    const char* GetProtocolVersion() const;
    const char* GetHeader(const HttpHeaderKey& key) const;
    int GetHeaderCount() const;
    HttpHeaderKey GetHeaderKey(int index);
    const char* GetHeaderValue(int index) const;
    HttpInputResponseImpl* operator->() const;
};

}  // namespace KaNuvHttp
