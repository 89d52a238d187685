// The server side of the RPC tests: a dispatcher on a loopback server with one URI handler
// that builds the server call of every request and runs the test's body on it, answering
// what the body throws as an RPC server would; and a raw client that posts a request and
// reads the answer, chunked or not.
#pragma once
#include <gtest/gtest.h>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRpc/RpcHttpServerCall.h"
#include "KaNuvRpc/RpcInvalidMessageException.h"
#include "KaNuvRpc/support/RpcTestSupport.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaNuvSoap/SoapParseException.h"

namespace KaNuvRpcTest {

// Builds the server call of each request and runs `body` on it. A call refused at its
// construction has answered already; a fault thrown is sent as it is, a parse failure as
// "Client.ParseError", an authorization failure as a bare 403, anything else as "Server".
class RpcMount : public KaNuvHttp::URIHandler {
public:
    using Body = std::function<void(KaNuvRpc::RpcHttpServerCall& call)>;

    void SetBody(Body body) { body_ = std::move(body); }
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        KaNuvRpc::RpcHttpServerCall call;
        try {
            call = KaNuvRpc::RpcHttpServerCall(request);
            body_(call);
        } catch (const KaNuvRpc::RpcInvalidMessageException& e) {
            Record(e);
        } catch (const KaNuvSoap::SoapFaultException& e) {
            Record(e);
            call.CreateFaultResponse(e, "UTF-8");
        } catch (const KaNuvSoap::SoapParseException& e) {
            Record(e);
            Fault(call, "Client.ParseError", e);
        } catch (const KaNuvHttp::AuthorizationException& e) {
            Record(e);
            KaNuvHttp::HttpOutputResponse response =
                call.CreateHttpResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::Forbidden));
            response.SetBodyLength(0);
            response.SetConnectionClose();
            response.Close();
        } catch (const KaPaxMsg::Exception_t& e) {
            Record(e);
            Fault(call, "Server", e);
        }
    }
    const char* GetURI() override { return "/calc/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    // Whether `count` exceptions were caught (the wait ends as they are): the client may see the
    // answer before the handler has returned.
    bool WaitThrown(size_t count) {
        return KaNuvHttpTest::WaitFor([&] { return Thrown().size() >= count; }, 30000);
    }
    // The class names and catalog numbers of what the calls threw, in order.
    std::vector<std::string> Thrown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thrown_;
    }

private:
    void Record(const KaPaxMsg::Exception_t& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        thrown_.push_back(std::string(e.GetClassName()) + " " + std::to_string(Number(e)));
    }
    static void Fault(KaNuvRpc::RpcHttpServerCall& call, const char* code, const KaPaxMsg::Exception_t& e) {
        KaNuvSoap::SoapFaultException fault(KaNuvSoap::SOAPFaultCode(code, "test fault"), call.GetURI(),
                                            KaNuvSoap::SOAPFaultDetail(e.GetClassName(), e));
        call.CreateFaultResponse(fault, "UTF-8");
    }

    Body body_;
    std::mutex mutex_;
    std::vector<std::string> thrown_;
};

// One answer as a raw client read it.
struct RawAnswer {
    int status = 0;
    std::string head;
    std::string body;
    bool closed = false;  // the server closed the connection after it
};

// Reads one answer from `client`: the head, then a chunked or counted body.
inline RawAnswer ReadAnswer(KaNuvServerTest::RawClient& client, bool waitForClose = true) {
    RawAnswer a;
    a.head = client.ReadUntil("\r\n\r\n");
    if (a.head.size() < 12) return a;
    a.status = std::atoi(a.head.c_str() + 9);
    std::string lower = a.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t length = lower.find("\r\ncontent-length: ");
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        for (;;) {
            const std::string line = client.ReadUntil("\r\n");
            if (line.empty()) break;
            const size_t size = std::stoul(line, nullptr, 16);
            a.body += client.ReadBytes(size);
            client.ReadUntil("\r\n");
            if (size == 0) break;
        }
    } else if (length != std::string::npos) {
        a.body = client.ReadBytes(std::stoul(a.head.substr(length + 18)));
    }
    if (waitForClose) {
        client.SetReadTimeout(3000);
        client.ReadAll(&a.closed);
    }
    return a;
}

// A header value of an answer head ("" when absent); `lowerName` in lower case.
inline std::string HeadField(const std::string& head, const std::string& lowerName) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\n" + lowerName + ": ");
    if (at == std::string::npos) return std::string();
    at += lowerName.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// A POST of `body` to "/calc/" with the fields given (each "Name: value").
inline std::string Post(const std::string& body, const std::vector<std::string>& fields, bool close = true) {
    std::string request =
        "POST /calc/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& f : fields) request += f + "\r\n";
    if (close) request += "Connection: close\r\n";
    return request + "\r\n" + body;
}

// A dispatcher serving one RpcMount on a loopback server for the test's life.
class RpcServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server = KaNuvServerTest::MakeServer();
        dispatcher.Register(&mount);
        ASSERT_TRUE(dispatcher.AddServer(server, false));
        port = server.GetPort();
    }
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&mount);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    // Posts `request` on a new connection and reads the answer.
    RawAnswer Exchange(const std::string& request, bool waitForClose = true) {
        KaNuvServerTest::RawClient client(port);
        EXPECT_TRUE(client.Send(request));
        return ReadAnswer(client, waitForClose);
    }

    int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    RpcMount mount;
    KaNuvHttp::HttpServer server;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    int port = 0;
};

}  // namespace KaNuvRpcTest
