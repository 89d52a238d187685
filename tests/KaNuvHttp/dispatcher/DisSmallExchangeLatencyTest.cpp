// A connection the dispatcher's socket sets serve answers small requests in about a round
// trip: an answer written in two flushed pieces does not sit behind the client's delayed
// acknowledgement of the first piece (about 40 ms per exchange on Linux).
//
// A stall is the kernel's delayed-ACK timer: it holds every exchange it stalls for at least 40 ms
// however idle or busy the machine. So the exchanges answered in pieces are timed against
// exchanges on the same connection answered in a single write, which cannot stall, the two
// alternating: load slows both alike, and the median difference shows a stall whatever the load.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <atomic>
#include <string>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ExchangeTiming.h"
#include "KaNuvHttp/support/OwnSockets.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

// Answers 200 bytes in two flushed pieces; for the path "/one", in a single write.
class PiecesHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        char buffer[4096];
        while (request.Read(buffer, sizeof buffer) >= 0) {
        }
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        const std::string body(200, 'a');
        response.SetBodyLength(static_cast<int>(body.size()));
        if (uri.GetPath().Std() == "/one") {
            ++singleWrites;
            response.Write(body.data(), 200);
        } else {
            response.Write(body.data(), 100);
            response.Flush();
            response.Write(body.data() + 100, 100);
        }
        response.Close();
    }
    const char* GetURI() override { return "/"; }

    std::atomic<int> singleWrites{0};
};

class DisSmallExchangeLatencyTest : public ::testing::Test {
protected:
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }

    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    PiecesHandler handler;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DisSmallExchangeLatencyTest, SocketSetConnectionAnswersWithoutDelayedAckStalls) {
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    {
        KaNuvServerTest::RawClient raw(server.GetPort());
        ASSERT_TRUE(raw.Connected());
        // The client's own writes go out at once: only the server's writes are under test.
        const int one = 1;
        ::setsockopt(raw.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto exchange = [&](const std::string& path) {
            ASSERT_TRUE(raw.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"));
            const std::string head = raw.ReadUntil("\r\n\r\n");
            ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
            EXPECT_EQ(raw.ReadBytes(200), std::string(200, 'a'));
        };
        exchange("/x");
        const double ms = KaNuvHttpTest::MedianExtraMs([&] { exchange("/x"); }, [&] { exchange("/one"); });
        EXPECT_LT(ms, KaNuvHttpTest::StallMs / 2)
            << "an answer in pieces took " << ms << " ms longer than one in a single write (median)";
        EXPECT_EQ(handler.singleWrites.load(), KaNuvHttpTest::TimedPairs);
        // The server's end of the connection sends small writes at once.
        EXPECT_EQ(KaNuvHttpTest::NoDelayOf(KaNuvHttpTest::OwnSocketFd(server.GetPort(), raw.LocalPort())), 1);
    }
}

}  // namespace
