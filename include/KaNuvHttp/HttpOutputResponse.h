// Handle on the one response of a request; the handle is itself the output stream
// over the response body. The head goes out with the first write, flush or close.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class HttpInputRequest;
class HttpOutputResponseImpl;

class HttpOutputResponse : public KaPaxIo::OutputStream_t {
public:
    HttpOutputResponse() = default;
    explicit HttpOutputResponse(HttpOutputResponseImpl* implementation);
    ~HttpOutputResponse() override;

    bool IsNull() const noexcept { return OutputStream_t::IsNull(); }
    const HttpInputRequest& GetRequest() const;
    const char* GetHeader(const HttpHeaderKey& key) const;
    // "Transfer-Encoding", "Server", "Content-Length" and "Connection" are the server's
    // own (message 63); a value with CR or LF is refused (message 64).
    void SetHeader(const HttpHeaderKey& key, const char* value) const;
    // 0 or more (message 65 otherwise).
    void SetBodyLength(int length) const;
    void SetConnectionClose() const;

    // Unchecked: null for an empty handle.
    HttpOutputResponseImpl* operator->() const noexcept;

private:
    HttpOutputResponseImpl* Checked(const char* member) const;
};

}  // namespace KaNuvHttp
