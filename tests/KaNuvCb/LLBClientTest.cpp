/*
 * Tests LLBClient's Register, DeRegister, LocateServer and PingServer, and the deprecated
 * LLBServer, against FakeBroker. The fake records every request and answers with the status a test
 * chooses. SetUp makes a fresh HttpServer whose port the requests carry. TearDown stops any retry
 * of /svc before closing that server, so no retry keeps using it after the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include "KaNuvCb/CBRegHandler.h"
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/LLBClient.h"
#include "KaNuvHttp/LLBServer.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvCbTest::Answer;
using KaNuvCbTest::BrokerRequest;
using KaNuvCbTest::FakeBroker;
using KaNuvCbTest::LineValue;
using KaNuvHttp::LLBClient;
using KaPaxArray::CharArray_t;

class LLBClientTest : public KaNuvCbTest::CbFixture {
protected:
    void SetUp() override {
        CbFixture::SetUp();
        server = KaNuvServerTest::MakeServer();
    }
    void TearDown() override {
        KaNuvCb::CBRegHandler::StopRetry("/svc");
        server.Close();
        CbFixture::TearDown();
    }
    void UseBroker(int port) { SetCb("SERVER_PORT", std::to_string(port)); }
    // Gives a port where nothing listens once the probe socket is gone; the tests use it as a
    // broker that is down.
    static int ClosedPort() {
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        return probe.GetLocalPort();
    }

    KaNuvHttp::HttpServer server;
};

TEST_F(LLBClientTest, RegisterWritesThePathAsGivenWithoutAuthenticateAndSendsItWithASlash) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(200); });
    UseBroker(broker.Port());
    // With ALL, the protocol written is HTTPS.
    Set("nuv.http", "ENFORCE_SERVER_SSL", "ALL");
    // "svc" without a slash is written as BasePath=svc but sent on the path /svc.
    EXPECT_TRUE(LLBClient::Register(CharArray_t("svc"), server));
    ASSERT_EQ(broker.Requests().size(), 1u);
    const BrokerRequest r = broker.Requests()[0];
    EXPECT_EQ(r.method, "Register");
    EXPECT_EQ(r.path, "/svc");
    const std::string port = std::to_string(server.GetPort());
    // Every line ends in CRLF, and Register writes no Authenticate line.
    EXPECT_EQ(r.fileText, "BasePath=svc\r\nProtocol=HTTPS\r\nPort=" + port + "\r\nBindAddress=127.0.0.1\r\n");
    // The file name must start with the temp directory followed by "/NUVCB".
    EXPECT_EQ(r.fileName.rfind(KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp).Std() + "/NUVCB", 0), 0u);
    EXPECT_EQ(LineValue(r.body, "Checksum"),
              KaNuvHttp::Encode::MD5Encode(("Register" + r.fileName + "BasePathsvcProtocolHTTPSPort" + port +
                                            "BindAddress127.0.0.1" + r.fileName)
                                               .c_str())
                  .ToStdString());
    // The temp file is gone once the request is sent.
    EXPECT_NE(access(r.fileName.c_str(), F_OK), 0);
}

TEST_F(LLBClientTest, ARefusedRegisterIsRetriedByTheThread) {
    int registers = 0;
    // The first answer is 500 and every later one 200. Register still returns true, and the retry
    // thread sends the request again.
    FakeBroker broker([&](const BrokerRequest&) { return Answer(++registers == 1 ? 500 : 200); });
    UseBroker(broker.Port());
    EXPECT_TRUE(LLBClient::Register(CharArray_t("svc"), server));
    // Waits until no retry thread is left, so that both requests have been recorded.
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return KaNuvCb::CBRegHandler::GetRunningCount() == 0; }, 10000));
    const auto requests = broker.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/svc");
    EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(LLBClientTest, DeRegisterAlwaysSendsAndIsFalseWhenRefused) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(400); });
    UseBroker(broker.Port());
    // The request is sent even though /never was never registered, and the 400 answer makes the
    // call false. DeRegister's file text has no BindAddress line.
    EXPECT_FALSE(LLBClient::DeRegister(CharArray_t("/never"), server));
    ASSERT_EQ(broker.Requests().size(), 1u);
    const BrokerRequest r = broker.Requests()[0];
    EXPECT_EQ(r.method, "DeRegister");
    EXPECT_EQ(r.fileText, "BasePath=/never\r\nProtocol=HTTPS\r\nPort=" + std::to_string(server.GetPort()) + "\r\n");
    EXPECT_NE(access(r.fileName.c_str(), F_OK), 0);
}

TEST_F(LLBClientTest, LocateWithTheBrokerDownGivesMinusOneAndKeepsTheBindAddress) {
    UseBroker(ClosedPort());
    CharArray_t protocol("x"), bind("kept");
    int port = 5;
    // With the broker down, the port becomes -1 and the protocol is emptied, while the bind
    // address keeps its earlier value.
    LLBClient::LocateServer("localhost", CharArray_t("/svc"), protocol, bind, port);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(protocol.ToStdString(), "");
    EXPECT_EQ(bind.ToStdString(), "kept");
}

TEST_F(LLBClientTest, LocateOnAHostWithAPortGoesThereAndABarePortKeyGivesZero) {
    // "Port" without "=" gives port 0.
    FakeBroker broker([](const BrokerRequest&) { return Answer(200, "Protocol=http\r\nPort\r\n"); });
    CharArray_t protocol, bind;
    int port = 5;
    const std::string host = "127.0.0.1:" + std::to_string(broker.Port());
    // A host with a port sends the request to that port instead of SERVER_PORT. "svc" gets a
    // leading slash, and the bind address becomes the host part, 127.0.0.1.
    LLBClient::LocateServer(host.c_str(), CharArray_t("svc"), protocol, bind, port);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(protocol.ToStdString(), "http");
    EXPECT_EQ(bind.ToStdString(), "127.0.0.1");
    ASSERT_EQ(broker.Requests().size(), 1u);
    EXPECT_EQ(broker.Requests()[0].path, "/svc");
}

TEST_F(LLBClientTest, PingWithoutAPortGoesToTheBrokerWithTheUrisOwnPath) {
    // The broker answers 200 only on "/", the path of the first URI.
    FakeBroker broker([](const BrokerRequest& r) { return Answer(r.path == "/" ? 200 : 404); });
    UseBroker(broker.Port());
    EXPECT_TRUE(LLBClient::PingServer(KaPaxNet::URI_t("http://localhost/")));
    // A URI with a port is pinged on the fixed ping path this fake checks, whatever the URI's own
    // path is.
    FakeBroker other(
        [](const BrokerRequest& r) { return Answer(r.path == "/Brantholm/Kavelin/NUV/ping/" ? 200 : 404); });
    EXPECT_TRUE(
        LLBClient::PingServer(KaPaxNet::URI_t(("http://127.0.0.1:" + std::to_string(other.Port()) + "/x").c_str())));
    // Nothing listens on that port, so the ping is false.
    EXPECT_FALSE(
        LLBClient::PingServer(KaPaxNet::URI_t(("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/").c_str())));
    // Only the ping without a port reached the broker: a Ping request with an empty body.
    ASSERT_EQ(broker.Requests().size(), 1u);
    EXPECT_EQ(broker.Requests()[0].method, "Ping");
    EXPECT_EQ(broker.Requests()[0].body, "");
}

TEST_F(LLBClientTest, LLBServerCannotBeMadeAndGivesTheBrokerPort) {
    // The constructor throws IllegalStateError_t with message 111 whatever the namespace is.
    for (const char* ns : {"nuv.cb", "other"}) {
        try {
            KaNuvHttp::LLBServer deprecated(ns);
            FAIL() << "constructed";
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 111);
        }
    }
    EXPECT_THROW(KaNuvHttp::LLBServer(), KaPaxMsg::IllegalStateError_t);
    // The static port helpers give the same answers as CBPort: 383 by default, and 1383 for
    // localhost once SERVER_PORT is set.
    EXPECT_EQ(KaNuvHttp::LLBServer::LLBPortNumber(), 383);
    EXPECT_STREQ(KaNuvHttp::LLBServer::LLBPort(), "383");
    EXPECT_EQ(KaNuvHttp::LLBServer::LLBPortNumber("far.test"), 383);
    SetCb("SERVER_PORT", "1383");
    EXPECT_EQ(KaNuvHttp::LLBServer::LLBPort("localhost").ToStdString(), "1383");
}

// The older client reads a bounded part of an answer that never ends and shuts its connection.
TEST_F(LLBClientTest, AnEndlessRegisterOrDeRegisterAnswerIsCutAndItsConnectionShut) {
    // EndlessBroker sends an answer that never ends.
    KaNuvCbTest::EndlessBroker broker;
    UseBroker(broker.Port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(LLBClient::Register(CharArray_t("/svc"), server));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(broker.WaitShut());
    // Register returned true, and no retry thread runs afterwards.
    EXPECT_EQ(KaNuvCb::CBRegHandler::GetRunningCount(), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(LLBClient::DeRegister(CharArray_t("/svc"), server));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(broker.WaitShut());
}

}  // namespace
