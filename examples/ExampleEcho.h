// The "/echo/" handler the example servers share: the request body back, with its content type,
// and the small typed answer it is made with.
#pragma once
#include <string>
#include <string_view>
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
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
        // The body is held as the dispatcher holds a memory-based one: counted with every body the
        // process holds (past the server's MEMORY_BODY_BUDGET_MB the client gets 503 with
        // "Retry-After", 413 when the body alone is larger than the whole budget), refused past
        // MaxEchoBodyBytes (413), all before any byte of it when its length is announced, and in
        // pieces that go back to the system once the answer is out. A
        // refusal is answered already and ends the connection: the exception says so to the caller.
        request->ReceiveMemoryBody(MaxEchoBodyBytes);
        const int length = request.Available();
        const char* type = request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType));
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType),
                           type && *type ? type : "application/octet-stream");
        response.SetBodyLength(length);
        // A HEAD request gets the head alone, with the length a GET would get.
        if (length > 0 && request.GetMethod() != KaNuvHttp::HttpMethodTable::HEAD) {
            // Each piece of the request body is let go as it is read, so the answer never holds the
            // body twice.
            char buffer[EchoReadBytes];
            for (int done = 0, n; done < length && (n = request.Read(buffer, sizeof buffer)) > 0; done += n)
                response.Write(buffer, n);
        }
        response.Close();
    }
};

}  // namespace ExampleEcho
