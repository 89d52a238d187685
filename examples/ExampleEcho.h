// The "/echo/" handler the example servers share: the request body back, with its content type,
// and the small typed answer it is made with.
#pragma once
#include <string>
#include <string_view>
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/URIHandler.h"

namespace ExampleEcho {

// Bounds what one request can make the server hold.
constexpr int MaxEchoBodyBytes = 16 << 20;
constexpr int EchoReadBytes = 64 * 1024;

inline void Answer(KaNuvHttp::HttpInputRequest& request, KaNuvHttp::HttpStatusTable::E status,
                   std::string_view body = "", const char* type = "text/plain") {
    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(KaNuvHttp::HttpStatus(status));
    response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType), type);
    response.SetBodyLength(static_cast<int>(body.size()));
    // A HEAD request gets the head alone, with the length a GET would get.
    if (!body.empty() && request.GetMethod() != KaNuvHttp::HttpMethodTable::HEAD)
        response.Write(body.data(), static_cast<int>(body.size()));
    response.Close();
}

// Keeps no state between requests: the dispatcher may run it on several threads at once.
class EchoHandler : public KaNuvHttp::URIHandler {
public:
    const char* GetURI() override { return "/echo/"; }
    bool GetThreadAwareFlag() const override { return true; }
    // The body is read here, within its bound.
    bool GetMemoryBasedFlag() const override { return false; }

    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        std::string body;
        char buffer[EchoReadBytes];
        for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) {
            if (body.size() + static_cast<size_t>(n) > static_cast<size_t>(MaxEchoBodyBytes)) {
                KaNuvHttp::HttpOutputResponse response =
                    request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::RequestEntityTooLarge));
                // The rest of the body is not read, so the connection cannot carry another request.
                response.SetConnectionClose();
                response.SetBodyLength(0);
                response.Close();
                return;
            }
            body.append(buffer, static_cast<size_t>(n));
        }
        const char* type = request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType));
        Answer(request, KaNuvHttp::HttpStatusTable::OK, body, type && *type ? type : "application/octet-stream");
    }
};

}  // namespace ExampleEcho
