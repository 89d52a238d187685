// An outgoing HTTP request of the client: an output stream over its body. Set
// header fields, write the body, then ReceiveResponse. Copies share the request.
#pragma once
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class HttpClient;
class HttpOutputRequestImpl;

class HttpOutputRequest : public KaPaxIo::OutputStream_t {
public:
    class OptionsImpl;

    // How a request is made: whether a busy kept-alive connection may carry it too,
    // whether its body is collected in memory and sent at Close (and its response body
    // read into memory), and the IDs of the servers it accepts (blanks, ',' or ';'
    // between them; checked against the certificate of an SSL server).
    class Options {
    public:
        Options();
        Options(bool pipeline, bool memoryBased, const KaPaxStr::String_t& targetId);
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();
        Options& PipelineRequest(bool on);
        Options& SetMemoryBased(bool on);
        Options& SetTargetID(const KaPaxStr::String_t& targetId);
        // Puts the pair into the process's host-name cache when both are non-empty.
        Options& SetNameResolutionInfo(const KaPaxArray::CharArray_t& ipAddress,
                                       const KaPaxArray::CharArray_t& hostName);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    HttpOutputRequest() = default;
    explicit HttpOutputRequest(HttpOutputRequestImpl* impl);
    ~HttpOutputRequest() override;

    const KaPaxNet::URI_t& GetURI() const;
    const HttpClient& GetClient() const;
    const char* GetHeader(const HttpHeaderKey& key) const;
    void SetNuvServer(bool on) const;
    bool IsNuvServer() const;
    // Refuses the fields the request writes itself and values with CR or LF.
    void SetHeader(const HttpHeaderKey& key, const char* value) const;
    void SetBodyLength(int length) const;
    void SetConnectionClose() const;
    // Ends the body if still open, and reads the final response.
    HttpInputResponse ReceiveResponse();
    const char* GetServerID() const;
    bool Authenticated() const;
    HttpOutputRequestImpl* operator->() const;
};

}  // namespace KaNuvHttp
