// One peer floods a proxy whose client bounds a peer's keys and channels: its "RCCOMM"s arrive
// together and each handshake runs on its own thread, as a dispatcher's would. Past the bound
// every one is answered 403; none that was answered 200 is closed by the proxy afterwards, and
// the pool holds exactly the channels that were told yes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpReverseConnectionPool.h"
#include "KaNuvHttp/message/RcTurnAround.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::RcOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int Bound = 4;
constexpr int AtOnce = 32;
constexpr int Rounds = 3;
// Every peer of this test comes from loopback without a certificate.
const std::string Peer = "address 127.0.0.1";

// The node's side of one channel in raw bytes, each wait bounded.
class RawNode {
public:
    explicit RawNode(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fd_.Reset();
    }
    bool Send(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            if (!fd_.IsOpen()) return false;
            const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The status line of the answer's head; "" when none came within `limit`.
    std::string StatusLine(milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_.Get(), POLLIN, 0};
            if (!fd_.IsOpen() || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            // One byte at a time: nothing past the head is taken.
            char c = 0;
            if (::recv(fd_.Get(), &c, 1, 0) != 1) return "";
            head.push_back(c);
        }
        return head.substr(0, head.find("\r\n"));
    }
    // Whether the proxy has ended the connection (its end of stream or a reset) by now; no byte
    // is due on an idle channel.
    bool EndedByProxy() {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c = 0;
        return ::recv(fd_.Get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    void Close() { fd_.Reset(); }

private:
    KaPaxIo::FileDescriptor_t fd_;
};

class ReverseChannelHandshakeStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyServer = KaNuvServerTest::MakeServer({}, "rcproxy");
        KaPaxConfig::Configuration_t client;
        client.SetAttrValue("RC_MAX_CHANNELS_PER_PEER", std::to_string(Bound).c_str());
        proxyClient = HttpClient(client);
    }
    void TearDown() override {
        proxyServer.Interrupt();
        if (acceptor.joinable()) acceptor.join();
        for (std::thread& t : handshakes)
            if (t.joinable()) t.join();
    }

    // Accepts `count` connections; each one's "RCCOMM" goes to AddReverseChannel on a thread of its own.
    void Accept(int count) {
        acceptor = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                try {
                    HttpServerConnection connection = proxyServer.AcceptConnection();
                    std::lock_guard<std::mutex> lock(mutex);
                    handshakes.emplace_back([this, connection]() mutable { Handshake(connection); });
                } catch (const std::exception&) {
                    ended.fetch_add(1);
                }
            }
        });
    }
    void Handshake(HttpServerConnection& connection) {
        try {
            KaNuvHttp::HttpInputRequest request = connection.ReceiveRequest(false);
            const char* connKey = request.GetHeader(KaNuvHttp::HttpHeaderKey("NUVConnKey"));
            const char* serverKey = request.GetHeader(KaNuvHttp::HttpHeaderKey("NUVServerKey"));
            request->SetRcMode(true);
            connection->SetCurrentRequest(request);
            proxyClient.AddReverseChannel(connection,
                                          RcOptions(connKey ? connKey : "", serverKey ? serverKey : "", ""));
            added.fetch_add(1);
        } catch (const std::exception&) {
        }
        ended.fetch_add(1);
    }
    bool WaitFor(const std::function<bool()>& done, milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return true;
    }
    KaNuvHttp::HttpReverseConnectionPool& Pool() { return proxyClient->GetReverseConnectionPool(); }

    HttpServer proxyServer;
    HttpClient proxyClient;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> handshakes;
    std::atomic<int> added{0};
    std::atomic<int> ended{0};
};

// Rounds of AtOnce handshakes of one peer, each round once with new administration keys and once
// with data channels of one key. Every "RCCOMM" is answered before any node turns its channel
// around, which is when the bound was checked only once the channels had turned.
TEST_F(ReverseChannelHandshakeStressTest, PastThePeersBoundEveryChannelGets403AndNoneIsTakenBackAfter200) {
    struct Case {
        const char* name;
        bool dataKey;
    };
    const Case cases[] = {{"administration keys", false}, {"channels of one data key", true}};
    Accept(Rounds * 2 * AtOnce);
    int started = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            std::vector<std::unique_ptr<RawNode>> nodes;
            for (int i = 0; i < AtOnce; ++i) {
                const std::string serverKey =
                    "127.0.0.5:" + std::to_string(c.dataKey ? 4000 + round : 5000 + 100 * round + i);
                nodes.push_back(std::make_unique<RawNode>(proxyServer.GetPort()));
                ASSERT_TRUE(nodes.back()->Send(
                    "RCCOMM / HTTP/1.1\r\nHost: 127.0.0.1\r\nNUVConnKey: " + std::string(c.dataKey ? "K7" : "1") +
                    "\r\nNUVServerKey: " + serverKey + "\r\nContent-Length: 0\r\n\r\n"));
            }
            started += AtOnce;
            std::vector<bool> told(AtOnce, false);
            int yes = 0, no = 0;
            for (int i = 0; i < AtOnce; ++i) {
                const std::string status = nodes[i]->StatusLine(seconds(20));
                told[i] = status == "HTTP/1.1 200 OK";
                yes += told[i] ? 1 : 0;
                no += status == "HTTP/1.1 403 Forbidden" ? 1 : 0;
            }
            EXPECT_EQ(yes, Bound);
            EXPECT_EQ(no, AtOnce - Bound);
            const std::string turnAround =
                std::string(KaNuvHttp::RcTurnAround::StatusLine) + std::string(KaNuvHttp::RcTurnAround::Fields);
            for (int i = 0; i < AtOnce; ++i) {
                if (told[i]) {
                    EXPECT_TRUE(nodes[i]->Send(turnAround)) << i;
                }
            }
            ASSERT_TRUE(WaitFor([&] { return ended.load() == started; }, seconds(30)))
                << ended.load() << " of " << started << " handshakes ended";
            int takenBack = 0;
            for (int i = 0; i < AtOnce; ++i)
                if (told[i] && nodes[i]->EndedByProxy()) ++takenBack;
            EXPECT_EQ(takenBack, 0) << "channels answered 200 and then closed";
            EXPECT_EQ(Pool().GetPeerCount(Peer), Bound);
            EXPECT_EQ(Pool().GetReservedCount(Peer), 0);
            // The node closes its channels: the pool frees them at once, and the next round has
            // the whole share again.
            for (auto& node : nodes) node->Close();
            EXPECT_TRUE(WaitFor([&] { return Pool().GetPeerCount(Peer) == 0; }, seconds(20)))
                << Pool().GetPeerCount(Peer) << " places still held";
        }
    }
    EXPECT_EQ(added.load(), Rounds * 2 * Bound);
}

}  // namespace
