#include <gtest/gtest.h>
#include <string>
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxNet/ServerSocket_t.h"

namespace {

using KaNuvCbTest::Answer;
using KaNuvCbTest::BrokerRequest;
using KaNuvCbTest::FakeBroker;
using KaPaxArray::CharArray_t;

struct Pinged {
    KaNuvCb::ServiceStatus status;
    std::string senderId, version, info1, info2;
    // count and elapsedMs start at -1, so a test can see whether PingServer set them.
    int count = -1;
    int elapsedMs = -1;
};

Pinged Ping(const std::string& url, const std::string& body = std::string()) {
    // reflect carries the body sent with the ping. The other outputs start as "x", so that an
    // expected "" shows they were cleared.
    CharArray_t senderId("x"), version("x"), info1("x"), info2("x"), reflect(body);
    Pinged out;
    out.status = KaNuvCb::PingServer(KaPaxNet::URI_t(url.c_str()), senderId, version, info1, info2, reflect, out.count,
                                     out.elapsedMs);
    out.senderId = senderId.ToStdString();
    out.version = version.ToStdString();
    out.info1 = info1.ToStdString();
    out.info2 = info2.ToStdString();
    return out;
}

// A server that echoes the ping body with this library's headers; `cut` bytes fewer when asked.
FakeBroker::Script Echo(int status = 200, size_t cut = 0, const std::string& server = "NUV 7.1.2; Kavelin Node") {
    return [=](const BrokerRequest& r) {
        // Drops up to `cut` trailing bytes. std::min keeps the size_t subtraction from wrapping
        // when cut is larger than the body.
        std::string body = r.body.substr(0, r.body.size() - std::min(cut, r.body.size()));
        // The default Server value "NUV 7.1.2; Kavelin Node" is expected to give version 7.1.2,
        // info1 Kavelin and info2 Node.
        return Answer(status, body, "senderid: node7\r\nNUVConnCount: 3\r\nServer: " + server + "\r\n");
    };
}

class PingServerTest : public KaNuvCbTest::CbFixture {};

TEST_F(PingServerTest, AnotherPortThanTheBrokersIsPingedOnItsPingPageAndTheEchoMatches) {
    FakeBroker server(Echo());
    const std::string body(1000, 'r');
    // No SERVER_PORT is set, so this port is not the broker's. The expected request path is the
    // fixed ping path, not "/any/path", and the 1000-byte body must come back unchanged.
    Pinged p = Ping("http://127.0.0.1:" + std::to_string(server.Port()) + "/any/path", body);
    EXPECT_EQ(p.status, KaNuvCb::ServiceOk);
    EXPECT_EQ(p.senderId, "node7");
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.version, "7.1.2");
    EXPECT_EQ(p.info1, "Kavelin");
    EXPECT_EQ(p.info2, "Node");
    EXPECT_GE(p.elapsedMs, 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "Ping");
    EXPECT_EQ(server.Requests()[0].path, "/Brantholm/Kavelin/NUV/ping/");
    EXPECT_EQ(server.Requests()[0].body, body);
}

TEST_F(PingServerTest, TheBrokerPortKeepsTheUriAndAShortPathGetsThePingPath) {
    FakeBroker broker(Echo());
    SetCb("SERVER_PORT", std::to_string(broker.Port()));
    const std::string base = "http://localhost:" + std::to_string(broker.Port());
    // On the broker port a longer path such as "/svc/registered" is kept as it stands, while "/"
    // is replaced by the ping path.
    EXPECT_EQ(Ping(base + "/svc/registered").status, KaNuvCb::ServiceOk);
    EXPECT_EQ(Ping(base + "/").status, KaNuvCb::ServiceOk);
    // Without a port the URI goes to the host's broker port.
    EXPECT_EQ(Ping("http://localhost/svc").status, KaNuvCb::ServiceOk);
    ASSERT_EQ(broker.Requests().size(), 3u);
    EXPECT_EQ(broker.Requests()[0].path, "/svc/registered");
    EXPECT_EQ(broker.Requests()[1].path, "/Brantholm/Kavelin/NUV/ping/");
    EXPECT_EQ(broker.Requests()[2].path, "/svc");
}

TEST_F(PingServerTest, AClosedPortIsRefused) {
    int closedPort;
    {
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        closedPort = probe.GetLocalPort();
    }
    Pinged p = Ping("http://127.0.0.1:" + std::to_string(closedPort) + "/");
    EXPECT_EQ(p.status, KaNuvCb::ConnectionRefused);
    EXPECT_EQ(p.senderId, "");
    // A refused connection is expected to clear senderId and set count to 0.
    EXPECT_EQ(p.count, 0);
}

TEST_F(PingServerTest, AnUnknownHostIsReported) {
    // ".invalid" is a reserved top-level domain, so the name never resolves.
    EXPECT_EQ(Ping("http://no-such-host.invalid:81/").status, KaNuvCb::UnknownHost);
}

TEST_F(PingServerTest, TheReflectLimitIsExactAndAnOversizedBodyIsNotSent) {
    FakeBroker server(Echo());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
    // 524288 bytes is accepted. One byte more fails with elapsedMs 0 and leaves the server with
    // only the first request, so the size is checked before any connection.
    EXPECT_EQ(Ping(url, std::string(524288, 'a')).status, KaNuvCb::ServiceOk);
    Pinged p = Ping(url, std::string(524289, 'a'));
    EXPECT_EQ(p.status, KaNuvCb::ServiceFailed);
    EXPECT_EQ(p.elapsedMs, 0);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(PingServerTest, AShortEchoIsAMismatch) {
    FakeBroker server(Echo(200, 1));
    // The server drops one byte, returning "ab" for "abc".
    EXPECT_EQ(Ping("http://127.0.0.1:" + std::to_string(server.Port()) + "/", "abc").status, KaNuvCb::EchoMismatch);
}

TEST_F(PingServerTest, ANotFoundFailsYetItsHeadersAreRead) {
    // A 404 fails the ping, yet senderid, NUVConnCount and the Server version are still expected
    // in the outputs.
    FakeBroker server(Echo(404));
    Pinged p = Ping("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    EXPECT_EQ(p.status, KaNuvCb::ServiceFailed);
    EXPECT_EQ(p.senderId, "node7");
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.version, "7.1.2");
}

TEST_F(PingServerTest, TheServerHeaderNeedsASemicolonAndABlankForItsWords) {
    {
        // No semicolon: version and both words are expected empty.
        FakeBroker server(Echo(200, 0, "NUV 7.1.2 Kavelin Node"));
        Pinged p = Ping("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
        EXPECT_EQ(p.version + p.info1 + p.info2, "");
    }
    {
        // A semicolon but no blank between the words: the version is found, but both words stay
        // empty.
        FakeBroker server(Echo(200, 0, "NUV 7.1.2;KavelinNode"));
        Pinged p = Ping("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
        EXPECT_EQ(p.version, "7.1.2");
        EXPECT_EQ(p.info1 + p.info2, "");
    }
}

TEST_F(PingServerTest, AnEndlessReplyStopsAtTheCap) {
    KaNuvHttpTest::HttpTestPeer server([](KaPaxNet::Socket_t& s, int) {
        KaNuvHttpTest::HttpTestPeer::ReadHead(s);
        KaNuvHttpTest::HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // One 65536-byte chunk, its size written in hex as 10000, sent without end.
        const std::string chunk = "10000\r\n" + std::string(65536, 'e') + "\r\n";
        for (;;) KaNuvHttpTest::HttpTestPeer::Send(s, chunk);
    });
    // The echo can never complete, yet PingServer is expected to return EchoMismatch, so it stops
    // reading at a cap.
    EXPECT_EQ(Ping("http://127.0.0.1:" + std::to_string(server.Port()) + "/").status, KaNuvCb::EchoMismatch);
}

}  // namespace
