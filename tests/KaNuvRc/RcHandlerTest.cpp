#include "KaNuvRc/RcHandler.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisRelayHandler.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/support/RegisteredInPlace.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/support/RelayFixture.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "support/HeapInUse.h"
#include "support/MessageNumber.h"
#include "support/StreamFakes.h"

using KaNuvRcTest::Ends;
using KaNuvRcTest::OpenDescriptors;
using KaNuvRcTest::ReadHead;
using KaNuvRcTest::RelayFixture;
using KaNuvRcTest::WaitFor;
using KaNuvRcTest::WriteText;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// 1 GiB each way unless KANUV_RELAY_BULK_MIB says otherwise (for a quick run by hand). The
// sanitizer builds, many times slower, check the same exchange with less: both ways still hold
// far more than the sockets' buffers and the relay's, so a relay that waits for one way while the
// other is full stops all the same.
#if defined(__SANITIZE_THREAD__)
constexpr long long DefaultBulkMib = 128;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long long DefaultBulkMib = 256;
#else
constexpr long long DefaultBulkMib = 1024;
#endif
long long BulkBytes() {
    const char* mib = std::getenv("KANUV_RELAY_BULK_MIB");
    const long long n = mib ? std::atoll(mib) : DefaultBulkMib;
    return (n > 0 ? n : DefaultBulkMib) << 20;
}
// Longest a read of the exchange may wait for its next bytes: a relay that stopped (a way that
// waits for the other) ends the exchange there, however busy the machine.
constexpr long long BulkStallMs = 30000;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string Final() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return std::string(reinterpret_cast<char*>(md), len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// Sends `bytes` of a random block, each MiB stamped with its number (so that a lost or repeated
// piece changes the digest), and gives the digest of what it sent.
std::string SendStream(const KaPaxIo::Connection_t& c, long long bytes, unsigned seed) {
    std::vector<char> block(1 << 20);
    std::mt19937 random(seed);
    for (char& ch : block) ch = static_cast<char>(random());
    Sha256 sha;
    KaPaxIo::OutputStream_t out = c.GetOutputStream();
    for (long long sent = 0, piece = 0; sent < bytes; ++piece) {
        std::memcpy(block.data(), &piece, sizeof piece);
        const int n = static_cast<int>(std::min<long long>(bytes - sent, static_cast<long long>(block.size())));
        out.Write(block.data(), n);
        sha.Update(block.data(), static_cast<size_t>(n));
        sent += n;
    }
    out.Flush();
    return sha.Final();
}

// Reads `bytes` and gives their digest (shorter when the stream ends first: `got` says).
std::string ReceiveStream(const KaPaxIo::Connection_t& c, long long bytes, long long& got) {
    std::vector<char> buffer(65536);
    Sha256 sha;
    KaPaxIo::InputStream_t in = c.GetInputStream();
    got = 0;
    while (got < bytes) {
        const int n = in.Read(buffer.data(), static_cast<int>(std::min<long long>(bytes - got, 65536)));
        if (n < 0) break;
        sha.Update(buffer.data(), static_cast<size_t>(n));
        got += n;
    }
    return sha.Final();
}

// True once a read of `c` sees the end of the stream (or a failure: the peer went).
bool SeesEnd(const KaPaxIo::Connection_t& c, const KaPaxNet::Socket_t& socket, int ms = 10000) {
    socket.SetSoTimeout(ms);
    try {
        char b[256];
        for (;;)
            if (c.GetInputStream().Read(b, sizeof b) < 0) return true;
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        return false;
    } catch (const KaPaxIo::IOException_t&) {
        return true;
    }
}

void CloseQuietly(const KaPaxIo::Connection_t& c) {
    try {
        c.Close();
    } catch (...) {
    }
}

// One byte each way through the pair; true when both arrived.
bool PingPong(const Ends& ends) {
    ends.clientSocket.SetSoTimeout(10000);
    ends.nodeSocket.SetSoTimeout(10000);
    WriteText(ends.client, "p");
    if (ends.node.GetInputStream().Read() != 'p') return false;
    WriteText(ends.node, "q");
    return ends.client.GetInputStream().Read() == 'q';
}

// The client leaves the tunnel: true when the node's end sees it end; both ends are closed then.
bool ClientLeaves(const Ends& ends) {
    CloseQuietly(ends.client);
    const bool seen = SeesEnd(ends.node, ends.nodeSocket);
    CloseQuietly(ends.node);
    return seen;
}

// The pool holds the relay set of a first pair for good (its only relay set): descriptors are
// counted after one pair has come and gone.
int WarmedUpDescriptors(RelayFixture& relay) {
    Ends warm = relay.MakePair();
    EXPECT_TRUE(PingPong(warm));
    EXPECT_TRUE(ClientLeaves(warm));
    EXPECT_TRUE(relay.PairsGone());
    return OpenDescriptors();
}

using MakerInPlace =
    KaNuvHttpTest::RegisteredInPlace<KaNuvHttp::DisRelayHandler::Maker, &KaNuvHttp::DisRelayHandler::GetMaker,
                                     &KaNuvHttp::DisRelayHandler::RegisterMaker>;

// The registered relay-pair maker, counting the handlers and the pairs the pool makes with it.
class CountingMaker final : public KaNuvHttp::DisRelayHandler::Maker {
public:
    explicit CountingMaker(const Maker& maker) : maker_(maker) {}
    KaNuvHttp::DisRelayHandler* New(const KaNuvHttp::HttpServer& server, const KaNuvHttp::Dispatcher& dispatcher,
                                    KaNuvHttp::DisSocketSetPool* pool) const override {
        ++made;
        return maker_.New(server, dispatcher, pool);
    }
    void Link(KaNuvHttp::DisRelayHandler& first, KaNuvHttp::DisRelayHandler& second,
              KaNuvHttp::HttpClientConnection* dataChannel, KaNuvHttp::HttpServerConnection* connectConnection,
              const KaPaxArray::CharArray_t& connectUri) const override {
        ++linked;
        maker_.Link(first, second, dataChannel, connectConnection, connectUri);
    }

    mutable std::atomic<int> made{0};
    mutable std::atomic<int> linked{0};

private:
    const Maker& maker_;
};

class RcHandlerRelay : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RcHandlerRelay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace

TEST_P(RcHandlerRelay, OneGibEachWayAtOnceArrivesWholeAndInOrder) {
    RelayFixture relay(GetParam());
    const int descriptors = WarmedUpDescriptors(relay);
    Ends ends = relay.MakePair();
    const long long bytes = BulkBytes();
    std::string sentUp, sentDown, gotUp, gotDown;
    long long countUp = 0, countDown = 0;
    ends.clientSocket.SetSoTimeout(static_cast<int>(BulkStallMs));
    ends.nodeSocket.SetSoTimeout(static_cast<int>(BulkStallMs));
    const auto start = Clock::now();
    std::thread up([&] { sentUp = SendStream(ends.client, bytes, 1); });
    std::thread down([&] { sentDown = SendStream(ends.node, bytes, 2); });
    std::thread readUp([&] { gotUp = ReceiveStream(ends.node, bytes, countUp); });
    std::thread readDown([&] { gotDown = ReceiveStream(ends.client, bytes, countDown); });
    up.join();
    down.join();
    readUp.join();
    readDown.join();
    const long long ms = MsSince(start);
    EXPECT_EQ(countUp, bytes);
    EXPECT_EQ(countDown, bytes);
    EXPECT_EQ(gotUp, sentUp);
    EXPECT_EQ(gotDown, sentDown);
    std::printf("relay %s: %lld MiB each way in %lld ms\n", GetParam() ? "TLS" : "plain", bytes >> 20, ms);
    // The client goes: the node's data channel ends too, and the pair leaves the pool.
    CloseQuietly(ends.client);
    EXPECT_TRUE(SeesEnd(ends.node, ends.nodeSocket));
    CloseQuietly(ends.node);
    EXPECT_TRUE(relay.PairsGone());
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; })) << OpenDescriptors() << " " << descriptors;
}

namespace {

// One end of a relayed tunnel as one of the two peers drives it: it writes its bytes, and reads the
// other's either at once or only once all of its own have gone.
struct Peer {
    const Ends& ends;
    bool node;
    bool readsLate;
    unsigned seed;
    std::string sent, got;
    long long count = 0;

    const KaPaxIo::Connection_t& Own() const { return node ? ends.node : ends.client; }
    void Run(long long bytes) {
        std::thread reader;
        const auto read = [&] {
            try {
                got = ReceiveStream(Own(), bytes, count);
            } catch (...) {
            }
        };
        if (!readsLate) reader = std::thread(read);
        try {
            sent = SendStream(Own(), bytes, seed);
        } catch (...) {
        }
        if (readsLate) reader = std::thread(read);
        reader.join();
    }
};

}  // namespace

// 48 MiB each way at once, one peer writing all of its bytes before it reads any: while it writes,
// the relay's way to it fills, and with TLS the records sealed for it wait on the very connection
// whose bytes the relay must read so that the peer's writing can end. A read there must not wait
// for the write side; each way goes on as far as its peers let it, and every byte arrives.
TEST_P(RcHandlerRelay, FortyEightMibEachWayWhileOnePeerWritesAllBeforeItReads) {
    constexpr long long Bytes = 48LL << 20;
    constexpr int StallLimitMs = 20000;
    RelayFixture relay(GetParam());
    for (const bool nodeReadsLate : {true, false}) {
        SCOPED_TRACE(nodeReadsLate ? "the node reads late" : "the client reads late");
        Ends ends = relay.MakePair();
        for (const KaPaxNet::Socket_t& socket : {ends.clientSocket, ends.nodeSocket}) {
            socket.SetSoTimeout(StallLimitMs);
            socket.SetWriteTimeout(StallLimitMs);
        }
        Peer client{ends, false, !nodeReadsLate, 5, {}, {}};
        Peer node{ends, true, nodeReadsLate, 6, {}, {}};
        std::thread clientThread([&] { client.Run(Bytes); });
        std::thread nodeThread([&] { node.Run(Bytes); });
        clientThread.join();
        nodeThread.join();
        EXPECT_EQ(node.count, Bytes);
        EXPECT_EQ(client.count, Bytes);
        EXPECT_EQ(node.got, client.sent);
        EXPECT_EQ(client.got, node.sent);
        // Nothing left to relay: no call of the relay stays at work.
        EXPECT_TRUE(WaitFor([&] { return relay.Pool()->GetActiveCount() == 0; }, 10000));
        CloseQuietly(ends.client);
        EXPECT_TRUE(SeesEnd(ends.node, ends.nodeSocket));
        CloseQuietly(ends.node);
        EXPECT_TRUE(relay.PairsGone());
    }
}

TEST_P(RcHandlerRelay, EitherSideClosingEndsBothAndTheDescriptorsAreBack) {
    RelayFixture relay(GetParam());
    const int descriptors = WarmedUpDescriptors(relay);
    for (const bool clientCloses : {true, false}) {
        Ends ends = relay.MakePair();
        ASSERT_TRUE(PingPong(ends));
        EXPECT_EQ(relay.Pool()->GetCounter(), 2);
        if (clientCloses) {
            CloseQuietly(ends.client);
            EXPECT_TRUE(SeesEnd(ends.node, ends.nodeSocket)) << clientCloses;
            CloseQuietly(ends.node);
        } else {
            CloseQuietly(ends.node);
            EXPECT_TRUE(SeesEnd(ends.client, ends.clientSocket)) << clientCloses;
            CloseQuietly(ends.client);
        }
        EXPECT_TRUE(relay.PairsGone()) << clientCloses;
        EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }))
            << clientCloses << ": " << OpenDescriptors() << " " << descriptors;
    }
}

TEST_P(RcHandlerRelay, BytesSentWithTheConnectHeadReachTheNodeFirst) {
    RelayFixture relay(GetParam());
    Ends ends = relay.MakePair("early bytes|");
    ends.nodeSocket.SetSoTimeout(10000);
    // No later byte announces them: they wait in the proxy's buffer of the CONNECT connection.
    EXPECT_EQ(KaNuvTest::ReadExactly(ends.node.GetInputStream(), 12), "early bytes|");
    WriteText(ends.client, "later");
    EXPECT_EQ(KaNuvTest::ReadExactly(ends.node.GetInputStream(), 5), "later");
    CloseQuietly(ends.node);
    EXPECT_TRUE(SeesEnd(ends.client, ends.clientSocket));
    CloseQuietly(ends.client);
}

namespace {

// Peers that read nothing (the nodes, or the clients) fill their ways; a pair whose peer takes no
// more holds its input and no socket-set thread. The set has 6 threads: ten stalled pairs, and
// another pair still relays at once. Once read, every stalled byte arrives. The clients' side is
// the CONNECT connection as the dispatcher reads it, through its socket-set layer.
void ExpectStalledWaysHoldNoThread(bool tls, bool nodesStall) {
    constexpr int Stalled = 10;
    constexpr long long Push = 16LL << 20;
    RelayFixture relay(tls);
    std::vector<Ends> stalled;
    std::vector<std::thread> pushers;
    std::atomic<int> pushed{0};
    // However the test ends, the pushers end first: their connections close.
    struct Stop {
        std::vector<Ends>& ends;
        std::vector<std::thread>& threads;
        ~Stop() {
            for (Ends& e : ends) {
                CloseQuietly(e.client);
                CloseQuietly(e.node);
            }
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } stop{stalled, pushers};
    for (int i = 0; i < Stalled; ++i) stalled.push_back(relay.MakePair());
    for (int i = 0; i < Stalled; ++i) {
        const Ends& e = stalled[static_cast<size_t>(i)];
        const KaPaxIo::Connection_t from = nodesStall ? e.client : e.node;
        pushers.emplace_back([&pushed, from, i] {
            try {
                SendStream(from, Push, static_cast<unsigned>(i));
                ++pushed;
            } catch (...) {
            }
        });
    }
    // The pushers fill the way to the stalled peers; the relay holds those inputs, and once the
    // ways are full no relay call is at work. A thread held by a stalled peer would stay at work
    // (and six of them would stop the set: the live pair would never answer).
    EXPECT_TRUE(WaitFor([&] { return relay.Pool()->GetActiveCount() == 0; }, 60000));
    Ends live = relay.MakePair();
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(PingPong(live)) << i;
    EXPECT_LT(MsSince(start), 30000);
    for (int i = 0; i < Stalled; ++i) {
        const Ends& e = stalled[static_cast<size_t>(i)];
        long long got = 0;
        (nodesStall ? e.nodeSocket : e.clientSocket).SetSoTimeout(60000);
        ReceiveStream(nodesStall ? e.node : e.client, Push, got);
        EXPECT_EQ(got, Push) << i;
    }
    for (auto& t : pushers) t.join();
    EXPECT_EQ(pushed.load(), Stalled);
    for (Ends& e : stalled) {
        CloseQuietly(e.client);
        EXPECT_TRUE(SeesEnd(e.node, e.nodeSocket));
        CloseQuietly(e.node);
    }
    CloseQuietly(live.node);
    EXPECT_TRUE(SeesEnd(live.client, live.clientSocket));
    CloseQuietly(live.client);
    EXPECT_TRUE(relay.PairsGone());
}

}  // namespace

TEST_P(RcHandlerRelay, StalledPeersHoldNoThreadAndLoseNoByte) { ExpectStalledWaysHoldNoThread(GetParam(), true); }

TEST_P(RcHandlerRelay, StalledClientsHoldNoThreadAndLoseNoByte) { ExpectStalledWaysHoldNoThread(GetParam(), false); }

// A direction reads into its socket-set thread's buffer and writes on at once: a pair keeps bytes,
// and memory for them, only while a peer takes no more. Thirty-two pairs (one relay set's worth)
// that wait for their first byte hold no copy buffer; then each carries bytes both ways.
TEST(RcHandler, PairsHoldNoCopyBufferWhileTheirPeersKeepUp) {
    constexpr int Pairs = 32;
    RelayFixture relay(false);
    (void)WarmedUpDescriptors(relay);
    std::vector<Ends> pairs;
    pairs.reserve(Pairs);
    const size_t before = KaNuvTest::HeapInUse();
    for (int i = 0; i < Pairs; ++i) pairs.push_back(relay.MakePair());
    const size_t after = KaNuvTest::HeapInUse();
    const size_t perPair = (after - std::min(before, after)) / Pairs;
    // Two handlers, the pair, both connections with their sockets and the test's own ends (some
    // 19 KiB under AddressSanitizer): less than with a buffer of even 8 KiB for each direction.
    constexpr size_t PairBudgetBytes = 24 * 1024;
    EXPECT_LT(perPair, PairBudgetBytes) << perPair << " bytes per pair";
    for (Ends& e : pairs) {
        EXPECT_TRUE(PingPong(e));
        EXPECT_TRUE(ClientLeaves(e));
    }
    EXPECT_TRUE(relay.PairsGone());
}

TEST(RcHandler, TheReportShowsOneLinePerPairInSectionFive) {
    RelayFixture relay(false);
    Ends ends = relay.MakePair();
    ASSERT_TRUE(PingPong(ends));
    KaNuvHttp::ConnectionTypeStreams streams;
    relay.Pool()->WriteProxyInfo(streams, false);
    const std::string text = streams.SectionText(5);
    const std::string client = std::to_string(ends.clientSocket.GetLocalPort());
    const std::string node = std::to_string(ends.nodeSocket.GetLocalPort());
    const size_t line = text.find(":" + client);
    ASSERT_NE(line, std::string::npos) << text;
    const size_t begin = text.rfind('\n', line) == std::string::npos ? 0 : text.rfind('\n', line) + 1;
    const std::string row = text.substr(begin, text.find('\n', line) - begin);
    // Client's host:port in 27 columns, a blank, the node's in 27, a blank, the connect URI in 26.
    ASSERT_EQ(row.size(), 27u + 1 + 27 + 1 + 26) << "[" << row << "]";
    EXPECT_NE(row.substr(0, 27).find(":" + client), std::string::npos);
    EXPECT_NE(row.substr(28, 27).find(":" + node), std::string::npos);
    EXPECT_EQ(row.substr(56, 10), "node.lab:1");
    // The secondary handler writes nothing: one line for the pair.
    EXPECT_EQ(text.find(":" + client, line + 1), std::string::npos);
    CloseQuietly(ends.client);
    EXPECT_TRUE(SeesEnd(ends.node, ends.nodeSocket));
    CloseQuietly(ends.node);
}

// The reverse channels register their maker as the library loads; the pool makes every pair with it.
TEST(RcHandler, ThePoolMakesEachPairWithTheRegisteredMaker) {
    ASSERT_NE(KaNuvHttp::DisRelayHandler::GetMaker(), nullptr);
    CountingMaker counting(*KaNuvHttp::DisRelayHandler::GetMaker());
    MakerInPlace inPlace(&counting);
    RelayFixture relay(false);
    // A pair that relays both ways and ends whole.
    WarmedUpDescriptors(relay);
    EXPECT_EQ(counting.made, 2);
    EXPECT_EQ(counting.linked, 1);
}

// A maker whose pairs are linked through the handler's own members, step by step as the pool's
// pair-making goes: the second handler marked secondary, each handler linked to the other with one new
// pair lock and both connections, both given the connect URI. It keeps the last pair's handlers and lock.
class MembersMaker final : public KaNuvHttp::DisRelayHandler::Maker {
public:
    explicit MembersMaker(const Maker& maker) : maker_(maker) {}
    KaNuvHttp::DisRelayHandler* New(const KaNuvHttp::HttpServer& server, const KaNuvHttp::Dispatcher& dispatcher,
                                    KaNuvHttp::DisSocketSetPool* pool) const override {
        return maker_.New(server, dispatcher, pool);
    }
    void Link(KaNuvHttp::DisRelayHandler& first, KaNuvHttp::DisRelayHandler& second,
              KaNuvHttp::HttpClientConnection* dataChannel, KaNuvHttp::HttpServerConnection* connectConnection,
              const KaPaxArray::CharArray_t& connectUri) const override {
        auto& h1 = static_cast<KaNuvRc::RcHandler&>(first);
        auto& h2 = static_cast<KaNuvRc::RcHandler&>(second);
        h2.SetSecondary(true);
        auto* mutex = new KaPaxThread::Mutex_t;
        h1.InitPartnerHandler(&h2, mutex, dataChannel, connectConnection);
        h2.InitPartnerHandler(&h1, mutex, dataChannel, connectConnection);
        h1.SetConnectUri(connectUri);
        h2.SetConnectUri(connectUri);
        handlers[0] = &h1;
        handlers[1] = &h2;
        pairMutex = mutex;
    }

    mutable KaNuvRc::RcHandler* handlers[2] = {nullptr, nullptr};
    mutable KaPaxThread::Mutex_t* pairMutex = nullptr;

private:
    const Maker& maker_;
};

// A pair built through InitPartnerHandler, SetConnectUri and SetSecondary relays both ways, reports
// its connect URI from its first handler, passes a clean-up over while its cleaning flag says one
// runs, and is ended whole by CLEANUP when a peer leaves.
TEST(RcHandler, APairLinkedThroughTheHandlerMembersRelaysAndEndsWhole) {
    MembersMaker maker(*KaNuvHttp::DisRelayHandler::GetMaker());
    MakerInPlace inPlace(&maker);
    RelayFixture relay(false);
    Ends ends = relay.MakePair();
    ASSERT_TRUE(PingPong(ends));
    KaNuvRc::RcHandler* const h1 = maker.handlers[0];
    KaNuvRc::RcHandler* const h2 = maker.handlers[1];
    ASSERT_TRUE(h1 && h2 && maker.pairMutex);
    EXPECT_EQ(h1->GetPartner(), h2);
    EXPECT_EQ(h2->GetPartner(), h1);
    EXPECT_FALSE(h1->IsSecondary());
    EXPECT_TRUE(h2->IsSecondary());
    EXPECT_NE(h1->ReportLine().find("node.lab:1"), std::string::npos) << h1->ReportLine();
    KaNuvHttp::ConnectionTypeStreams streams;
    relay.Pool()->WriteProxyInfo(streams, false);
    EXPECT_NE(streams.SectionText(5).find(h1->ReportLine()), std::string::npos) << streams.SectionText(5);
    // The base's entry of a map of connections, which neither the relay nor the socket handler
    // overrides, does nothing.
    static_assert(
        std::is_same_v<decltype(&KaNuvRc::RcHandler::WriteToMap), void (KaNuvHttp::DisGeneralSocketHandler::*)()>);
    static_assert(std::is_same_v<decltype(&KaNuvHttp::DisSocketHandler::WriteToMap),
                                 void (KaNuvHttp::DisGeneralSocketHandler::*)()>);
    const std::string before = h1->ReportLine();
    h1->WriteToMap();
    h2->WriteToMap();
    EXPECT_EQ(h1->ReportLine(), before);
    EXPECT_FALSE(h1->IsCleaning() || h2->IsCleaning());
    h1->SetCleaning(true);
    {
        KaPaxThread::MutexLock_t lock(*maker.pairMutex);
        h1->CLEANUP(lock);
        // A clean-up under way: nothing more happens and the lock stays with the caller.
        EXPECT_TRUE(lock.IsLocked());
    }
    h1->SetCleaning(false);
    ASSERT_TRUE(PingPong(ends));
    // The client leaves: the handler that reads it ends the pair through CLEANUP.
    EXPECT_TRUE(ClientLeaves(ends));
    EXPECT_TRUE(relay.PairsGone());
}

// SocketCleanup closes what the handler reads and what it writes: both peers see the end.
TEST(RcHandler, SocketCleanupClosesTheOwnSocketAndThePartners) {
    KaPaxNet::ServerSocket_t listener(0, 2, KaPaxNet::InetAddress_t(KaPaxStr::String_t("127.0.0.1")));
    const KaPaxNet::Socket_t ownPeer(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    const KaPaxNet::Socket_t own = listener.Accept();
    const KaPaxNet::Socket_t partnerPeer(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    const KaPaxNet::Socket_t partner = listener.Accept();
    KaNuvRc::RcHandler handler(KaNuvHttp::HttpServer(), KaNuvHttp::Dispatcher(), nullptr);
    handler.Init(KaPaxNet::SocketSet_t(), own, partner);
    handler.SocketCleanup();
    EXPECT_TRUE(SeesEnd(ownPeer, ownPeer));
    EXPECT_TRUE(SeesEnd(partnerPeer, partnerPeer));
    // Once more: closed sockets are passed over.
    handler.SocketCleanup();
}

// Without a maker no pair can be made: AddPair says so (message 16) and still frees both connections.
TEST(RcHandler, WithoutAMakerAddPairFailsClearlyAndFreesBothConnections) {
    RelayFixture relay(false);
    Ends ends;
    {
        MakerInPlace none(nullptr);
        try {
            relay.MakePairInto(ends, "", {});
            ADD_FAILURE() << "AddPair did not fail";
        } catch (const KaPaxMsg::RuntimeException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 16);
            EXPECT_NE(std::string(e.what()).find("DisSocketSetPool::AddPair"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(relay.Pool()->GetCounter(), 0);
    EXPECT_TRUE(SeesEnd(ends.client, ends.clientSocket));
    EXPECT_TRUE(SeesEnd(ends.node, ends.nodeSocket));
    CloseQuietly(ends.client);
    CloseQuietly(ends.node);
}

TEST(RcHandler, AFailedAddPairFreesBothHandlersAndBothConnections) {
    RelayFixture relay(false);
    const int descriptors = WarmedUpDescriptors(relay);
    // A data channel whose socket is already closed cannot go into a set: the CONNECT socket is
    // in it already when that fails.
    Ends ends;
    try {
        relay.MakePairInto(ends, "",
                           [](KaNuvHttp::HttpClientConnection* dataChannel) { dataChannel->GetSocket().Close(); });
        ADD_FAILURE() << "AddPair did not fail";
    } catch (const KaPaxMsg::Exception_t&) {
    }
    EXPECT_EQ(relay.Pool()->GetCounter(), 0);
    // The CONNECT connection went with the pair: the client sees its end, and the node sees the
    // end of its data channel.
    EXPECT_TRUE(SeesEnd(ends.client, ends.clientSocket));
    EXPECT_TRUE(SeesEnd(ends.node, ends.nodeSocket));
    CloseQuietly(ends.client);
    CloseQuietly(ends.node);
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; })) << OpenDescriptors() << " " << descriptors;
}

// A client that leaves right after its CONNECT was answered: the set may serve the CONNECT socket's
// end before the data channel's socket is in; the pair ends whole, from eight threads at once.
TEST(RcHandler, PairsWhoseClientLeftBeforeTheyWereAddedEndWholeAndLeaveNothing) {
    constexpr int Threads = 8;
    constexpr int PairsPerThread = 40;
    RelayFixture relay(false);
    const int descriptors = WarmedUpDescriptors(relay);
    std::atomic<int> ended{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PairsPerThread; ++i) {
                Ends ends;
                try {
                    relay.MakePairInto(ends, "", [&](KaNuvHttp::HttpClientConnection*) { CloseQuietly(ends.client); });
                    if (SeesEnd(ends.node, ends.nodeSocket))
                        ++ended;
                    else
                        ++failed;
                } catch (const std::exception&) {
                    ++failed;
                }
                CloseQuietly(ends.node);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ended.load(), Threads * PairsPerThread);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(relay.PairsGone());
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; })) << OpenDescriptors() << " " << descriptors;
}

// The pool's eviction asks every handler to close: a pair that never carried a byte ends only with
// "nuv.rcp" FreeResource set, and a pair that carried data never (also when only one direction
// did: the other handler was never processed).
TEST(RcHandler, EvictionEndsOnlyAPairThatNeverCarriedDataAndOnlyWithFreeResource) {
    KaNuvServerTest::ConfigKeys keys;
    RelayFixture relay(false);
    Ends unused = relay.MakePair();
    Ends oneWay = relay.MakePair();
    oneWay.nodeSocket.SetSoTimeout(10000);
    WriteText(oneWay.client, "d");
    ASSERT_EQ(oneWay.node.GetInputStream().Read(), 'd');
    relay.Pool()->FreeResources();
    EXPECT_EQ(relay.Pool()->GetCounter(), 4);
    keys.Set("nuv.rcp", "FreeResource", "true");
    // A handler whose call was just returning when its pair ended goes with a later pass.
    EXPECT_TRUE(WaitFor([&] {
        relay.Pool()->FreeResources();
        return relay.Pool()->GetCounter() == 2;
    }));
    EXPECT_TRUE(SeesEnd(unused.client, unused.clientSocket));
    EXPECT_TRUE(SeesEnd(unused.node, unused.nodeSocket));
    // The pair that carried goes on, both ways.
    EXPECT_TRUE(PingPong(oneWay));
    for (Ends* e : {&unused, &oneWay}) {
        CloseQuietly(e->client);
        CloseQuietly(e->node);
    }
    EXPECT_TRUE(relay.PairsGone());
}

// A relay set holds 32 pairs (64 sockets): the 33rd pair opens a second set, which goes when its
// last pair has gone; the only relay set left stays.
TEST(RcHandler, ARelaySetGoesWithItsLastPairButNeverTheOnlyOne) {
    RelayFixture relay(false);
    std::vector<Ends> pairs;
    for (int i = 0; i < 33; ++i) pairs.push_back(relay.MakePair());
    EXPECT_EQ(relay.Pool()->GetRcSetCount(), 2);
    EXPECT_EQ(relay.Pool()->GetNumberOfRcConnections(), 66);
    ASSERT_TRUE(PingPong(pairs.back()));
    for (Ends& e : pairs) {
        CloseQuietly(e.client);
        EXPECT_TRUE(SeesEnd(e.node, e.nodeSocket));
        CloseQuietly(e.node);
    }
    EXPECT_TRUE(relay.PairsGone());
    EXPECT_EQ(relay.Pool()->GetRcSetCount(), 1);
    EXPECT_EQ(relay.Pool()->GetNumberOfRcConnections(), 0);
}

TEST(RcHandler, TwoThousandShortPairsFromSixteenThreads) {
    constexpr int Threads = 16;
    constexpr int PairsPerThread = 125;
    RelayFixture relay(false);
    const int descriptors = WarmedUpDescriptors(relay);
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PairsPerThread; ++i) {
                try {
                    Ends ends = relay.MakePair("x");
                    ends.nodeSocket.SetSoTimeout(10000);
                    ends.clientSocket.SetSoTimeout(10000);
                    bool ok = ends.node.GetInputStream().Read() == 'x';
                    WriteText(ends.node, "y");
                    ok = ok && ends.client.GetInputStream().Read() == 'y';
                    if ((t + i) % 2 == 0) {
                        CloseQuietly(ends.client);
                        ok = ok && SeesEnd(ends.node, ends.nodeSocket);
                        CloseQuietly(ends.node);
                    } else {
                        CloseQuietly(ends.node);
                        ok = ok && SeesEnd(ends.client, ends.clientSocket);
                        CloseQuietly(ends.client);
                    }
                    if (ok)
                        ++done;
                    else
                        ++failed;
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(done.load(), Threads * PairsPerThread);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(relay.PairsGone());
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; })) << OpenDescriptors() << " " << descriptors;
}
