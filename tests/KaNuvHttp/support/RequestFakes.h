// Requests and responses over the stream fakes, without a connection: what the
// request reads comes from a script, what it and its response write is recorded.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "support/StreamFakes.h"

namespace KaNuvServerTest {

struct FakeRequest {
    explicit FakeRequest(std::vector<KaNuvTest::Step> script)
        : in(std::move(script)),
          request(KaNuvHttp::HttpInputRequestImpl::New(KaNuvHttp::HttpServerConnection(), in, out)) {}
    explicit FakeRequest(const std::string& bytes)
        : FakeRequest(std::vector<KaNuvTest::Step>{KaNuvTest::Piece(bytes)}) {}

    // Receives the request line and header, carrying on after each injected time-out.
    void Receive() {
        for (int guard = 0; guard < 100000; ++guard) {
            try {
                request->Receive(false);
                return;
            } catch (const KaPaxIo::InterruptedIOException_t&) {
                ++timeOuts;
            }
        }
    }
    std::string Written() const { return out.Impl().bytes; }

    KaNuvTest::ScriptedInputStream in;
    KaNuvTest::RecordingOutputStream out;
    KaNuvHttp::HttpInputRequest request;
    int timeOuts = 0;
};

// The head of a recorded reply (up to the empty line) and what follows it.
inline std::pair<std::string, std::string> SplitReply(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return {reply, ""};
    return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

// The value of a field of a reply head ("" when absent); names are matched as written.
inline std::string Field(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

}  // namespace KaNuvServerTest
