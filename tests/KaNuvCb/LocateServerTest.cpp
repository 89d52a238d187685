#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvCbTest::Answer;
using KaNuvCbTest::BrokerRequest;
using KaNuvCbTest::FakeBroker;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxArray::CharArray_t;

// Plain copy of LocateServer's three outputs, so that tests can compare them as std::string and
// int.
struct Located {
    std::string protocol;
    std::string bindAddress;
    int port = 0;
};

Located Locate(const char* host, const char* path) {
    // Both texts start as "stale", so an expected "" shows that LocateServer overwrote them rather
    // than leaving them alone.
    CharArray_t protocol("stale"), bindAddress("stale");
    Located out;
    KaNuvCb::LocateServer(host, CharArray_t(path), protocol, bindAddress, out.port);
    out.protocol = protocol.ToStdString();
    out.bindAddress = bindAddress.ToStdString();
    return out;
}

class LocateServerTest : public KaNuvCbTest::CbFixture {
protected:
    // Sets SERVER_PORT in the "nuv.cb" configuration, which the fixture removes after each test,
    // so the client talks to this broker.
    void UseBroker(int port) { SetCb("SERVER_PORT", std::to_string(port)); }
};

TEST_F(LocateServerTest, APathWithoutSlashIsAskedWithOneAtTheLocalBrokerPort) {
    // The reply has an empty bindaddress and no protocol. The expected result is port 8080, an
    // empty protocol and the host "localhost" as bind address. The path "svc" is expected on the
    // wire as "/svc".
    FakeBroker broker([](const BrokerRequest&) { return Answer(200, "Port=8080\nbindaddress=\n"); });
    UseBroker(broker.Port());
    Located found = Locate("localhost", "svc");
    EXPECT_EQ(found.port, 8080);
    EXPECT_EQ(found.protocol, "");
    EXPECT_EQ(found.bindAddress, "localhost");
    ASSERT_EQ(broker.Requests().size(), 1u);
    EXPECT_EQ(broker.Requests()[0].method, "Locate");
    EXPECT_EQ(broker.Requests()[0].path, "/svc");
    // A Locate request carries no body; the broker is expected to see content-length 0.
    EXPECT_EQ(HttpTestPeer::Field(broker.Requests()[0].head, "content-length"), "0");
}

TEST_F(LocateServerTest, KeysIgnoreCaseTheLastValueWinsAndOtherLinesAreIgnored) {
    FakeBroker broker([](const BrokerRequest&) {
        // CR LF lines, a line with no '=', "port=1" followed by "Port=4711", and an unknown key X.
        // The expected port 4711 shows the later key wins whatever its case, and the other lines
        // are skipped.
        return Answer(200, "PROTOCOL=http\r\nno equals sign\r\nport=1\r\nPort=4711\r\nBindAddress=10.1.2.3\r\nX=1\r\n");
    });
    UseBroker(broker.Port());
    Located found = Locate("localhost", "/svc");
    EXPECT_EQ(found.port, 4711);
    EXPECT_EQ(found.protocol, "http");
    EXPECT_EQ(found.bindAddress, "10.1.2.3");
}

TEST_F(LocateServerTest, TheReplyIsReadWhereverItIsSplit) {
    const std::string answer = Answer(200, "Protocol=HTTPS\r\nPort=4712\r\nBindAddress=10.1.2.3\r\n");
    // Shared with the peer thread: the byte offset at which SendSplit divides the answer in the
    // current round.
    std::atomic<size_t> split{0};
    // The peer keeps answering on its connection until ReadHead returns an empty head.
    HttpTestPeer broker([&](KaPaxNet::Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::SendSplit(s, answer, split.load());
    });
    UseBroker(broker.Port());
    // at runs from 0 to answer.size() inclusive, so an empty first part and an empty last part are
    // both tried. ASSERT stops at the first failing split, and the streamed message names it.
    for (size_t at = 0; at <= answer.size(); ++at) {
        split = at;
        Located found = Locate("localhost", "/svc");
        ASSERT_EQ(found.port, 4712) << "split at " << at;
        ASSERT_EQ(found.protocol, "HTTPS") << "split at " << at;
        ASSERT_EQ(found.bindAddress, "10.1.2.3") << "split at " << at;
    }
}

TEST_F(LocateServerTest, AHostWithASchemeInCapitalsIsUsedAsItStands) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(200, "Port=9\n"); });
    // The host carries an upper-case scheme and the broker's own port, so no SERVER_PORT is set,
    // and the request is still expected to reach this broker.
    const std::string host = "HTTP://127.0.0.1:" + std::to_string(broker.Port());
    Located found = Locate(host.c_str(), "svc");
    EXPECT_EQ(found.port, 9);
    // Without a bind address in the reply the host stands for it, scheme and all.
    EXPECT_EQ(found.bindAddress, host);
    ASSERT_EQ(broker.Requests().size(), 1u);
    EXPECT_EQ(broker.Requests()[0].path, "/svc");
}

TEST_F(LocateServerTest, AnUnknownPathLeavesPortMinusOneAndEmptyTexts) {
    // Answer(404) has an empty body and Content-Length 0.
    FakeBroker broker([](const BrokerRequest&) { return Answer(404); });
    UseBroker(broker.Port());
    Located found = Locate("localhost", "/nothing");
    // The "stale" presets are expected to be replaced by -1 and empty texts.
    EXPECT_EQ(found.port, -1);
    EXPECT_EQ(found.protocol, "");
    EXPECT_EQ(found.bindAddress, "");
    // No locate-and-resend after the broker's own 404.
    EXPECT_EQ(broker.Requests().size(), 1u);
}

TEST_F(LocateServerTest, AStoppedBrokerIsUnavailable) {
    int closedPort;
    {
        // Binding port 0 lets the system pick a free loopback port. Leaving the block closes the
        // socket, so most likely nothing listens there afterwards.
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        closedPort = probe.GetLocalPort();
    }
    UseBroker(closedPort);
    try {
        Locate("localhost", "/svc");
        // Reached only if Locate returned instead of throwing.
        FAIL() << "no failure";
    } catch (const KaNuvHttp::NUVCBUnavailableException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 42);
    }
}

TEST_F(LocateServerTest, ABrokerThatClosesWithoutAnswerIsAnIOFailure) {
    // Reads the request head and returns without sending anything, so the client sees the
    // connection end before any reply.
    HttpTestPeer broker([](KaPaxNet::Socket_t& s, int) { HttpTestPeer::ReadHead(s); });
    UseBroker(broker.Port());
    try {
        Locate("localhost", "/svc");
        FAIL() << "no failure";
    } catch (const KaNuvHttp::IOExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 73);
    }
}

TEST_F(LocateServerTest, AServiceUnavailableFromTheBrokerPortIsARefusal) {
    // A 503 from the broker port is expected as a refusal exception, not as the unavailable
    // exception of a closed port.
    FakeBroker broker([](const BrokerRequest&) { return Answer(503); });
    UseBroker(broker.Port());
    try {
        Locate("localhost", "/svc");
        FAIL() << "no failure";
    } catch (const KaNuvHttp::ConnectionRefusedExceptionAfterConnectionShutdownAndDelete& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 422);
        // Message 71 stands inside it.
        EXPECT_NE(e.GetMessageList().Format().Std().find("There is no server process active for address"),
                  std::string::npos)
            << e.GetMessageList().Format().Std();
    }
}

TEST_F(LocateServerTest, AHugeOrEndlessReplyIsCutAtTheCap) {
    // One round with a 10 MiB Content-Length body and one with a chunked body that never ends.
    for (const bool endless : {false, true}) {
        HttpTestPeer broker([endless](KaPaxNet::Socket_t& s, int) {
            HttpTestPeer::ReadHead(s);
            const std::string line = "Port=1\r\n";
            std::string block;
            while (block.size() < 65536) block += line;
            if (endless) {
                HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                char size[32];
                // The chunk size line in hex: 65536 bytes gives "10000\r\n".
                std::snprintf(size, sizeof size, "%zx\r\n", block.size());
                // Repeats for as long as Send returns, so the Content-Length branch below is never
                // reached in the endless round.
                for (;;) HttpTestPeer::Send(s, size + block + "\r\n");
            }
            const size_t total = 10 * 1024 * 1024;
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
            for (size_t sent = 0; sent < total; sent += block.size()) HttpTestPeer::Send(s, block);
        });
        UseBroker(broker.Port());
        const auto start = std::chrono::steady_clock::now();
        Located found = Locate("localhost", "/svc");
        // Every line the client can read says Port=1, yet -1 is expected: a reply past the cap
        // yields no location at all, not what was read so far.
        EXPECT_EQ(found.port, -1) << (endless ? "endless" : "10 MiB");
        // Each round must end within 8 seconds, so the client is expected to stop at its cap
        // rather than drain 10 MiB or an endless stream.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    }
}

}  // namespace
