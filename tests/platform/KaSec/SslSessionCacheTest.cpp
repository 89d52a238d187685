// A client resumes the sessions of its own context with exactly the peer it connects to
// again, keeps only sessions of verified peers, bounds what it keeps, and falls back to
// a full handshake where the server forgot; a resumed session keeps both peer IDs.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <openssl/ssl.h>
#include "KaSecSsl/SslContextCache.h"
#include "KaSecSsl/SslSessionCache.h"
#include "platform/KaSec/OpensslServer.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecSsl::SslContextCache;
using KaSecSsl::SslSessionCache;
using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;
using Mode = KaSecSsl::SslConnection::ClientVerificationMode;

// A session as a client keeps it: a protocol version, an ID (which makes it resumable), a
// time and a lifetime.
SslSessionCache::SessionPtr MakeSession(int version, long age = 0, long timeout = 300) {
    // Each call gets the next one-byte ID, so IDs differ between sessions; the counter is an
    // unsigned char and wraps after 256 calls.
    static unsigned char next = 0;
    SslSessionCache::SessionPtr s(SSL_SESSION_new());
    const unsigned char id[1] = {++next};
    EXPECT_EQ(SSL_SESSION_set_protocol_version(s.get(), version), 1);
    EXPECT_EQ(SSL_SESSION_set1_id(s.get(), id, sizeof id), 1);
    // The session's start is set `age` seconds back; it has outlived its lifetime once age exceeds
    // `timeout`, e.g. age 11 with timeout 10 ended one second ago.
    SSL_SESSION_set_time(s.get(), static_cast<long>(std::time(nullptr)) - age);
    SSL_SESSION_set_timeout(s.get(), timeout);
    return s;
}

// A TLS 1.3 session leaves the cache on its first Take and an emptied peer is dropped with it,
// while a TLS 1.2 session stays and can be taken again until Forget removes it by peer and
// pointer.
TEST(SslSessionCache, TakesATls13SessionOnceAndKeepsATls12One) {
    SslSessionCache cache;
    SslSessionCache::SessionPtr tls13 = MakeSession(TLS1_3_VERSION);
    SSL_SESSION* raw13 = tls13.get();
    cache.Store("h:1", std::move(tls13));
    // Take hands back the very object stored, not a copy, so the test can compare raw pointers.
    EXPECT_EQ(cache.Take("h:1").get(), raw13);
    EXPECT_EQ(cache.Take("h:1"), nullptr) << "single use";
    EXPECT_EQ(cache.PeerCount(), 0u);

    SslSessionCache::SessionPtr tls12 = MakeSession(TLS1_2_VERSION);
    SSL_SESSION* raw12 = tls12.get();
    cache.Store("h:1", std::move(tls12));
    EXPECT_EQ(cache.Take("h:1").get(), raw12);
    EXPECT_EQ(cache.Take("h:1").get(), raw12) << "resumable again";
    EXPECT_EQ(cache.Take("h:2"), nullptr) << "another peer";
    cache.Forget("h:1", raw12);
    EXPECT_EQ(cache.Size(), 0u);
}

// The first session is dropped by the cache's own age limit although its lifetime of 100000
// seconds still runs; the second by its lifetime alone (age 11, timeout 10).
TEST(SslSessionCache, DropsSessionsPastTheirLifetimeOrTheMaximumAge) {
    SslSessionCache cache;
    cache.Store("h:1", MakeSession(TLS1_3_VERSION, SslSessionCache::MaxSessionAgeSeconds + 1, 100000));
    cache.Store("h:1", MakeSession(TLS1_3_VERSION, 11, 10));
    // Store does not check age or lifetime: both expired sessions are kept until a Take looks at
    // the peer and removes them.
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Take("h:1"), nullptr);
    EXPECT_EQ(cache.Size(), 0u);
    cache.Store("h:1", MakeSession(TLS1_3_VERSION, 1, 10));
    EXPECT_NE(cache.Take("h:1"), nullptr);
}

TEST(SslSessionCache, BoundsSessionsPerPeerPeersAndTheTotal) {
    SslSessionCache cache;
    // Per peer: the oldest of that peer leave.
    SSL_SESSION* newest = nullptr;
    // Five more than the per-peer bound are stored, so the five oldest have to leave while the
    // newest stays.
    for (size_t i = 0; i < SslSessionCache::MaxSessionsPerPeer + 5; ++i) {
        SslSessionCache::SessionPtr s = MakeSession(TLS1_3_VERSION);
        newest = s.get();
        cache.Store("first:1", std::move(s));
    }
    EXPECT_EQ(cache.Count("first:1"), SslSessionCache::MaxSessionsPerPeer);
    EXPECT_EQ(cache.Take("first:1").get(), newest) << "the newest is offered first";

    // Peers: the one that stored last longest ago leaves.
    for (size_t i = 1; i < SslSessionCache::MaxPeers; ++i)
        cache.Store("p" + std::to_string(i), MakeSession(TLS1_3_VERSION));
    EXPECT_EQ(cache.PeerCount(), SslSessionCache::MaxPeers);
    cache.Store("p1", MakeSession(TLS1_3_VERSION));  // p1 is now the most recent, p2 the oldest but one
    // The peer table is full (first:1 plus p1 up to p(MaxPeers-1)); the new peer pushes out the
    // one whose last Store is oldest, first:1, whose Take after its stores does not count as use,
    // and p2 survives.
    cache.Store("one-more", MakeSession(TLS1_3_VERSION));
    EXPECT_EQ(cache.PeerCount(), SslSessionCache::MaxPeers);
    EXPECT_EQ(cache.Count("first:1"), 0u);
    EXPECT_EQ(cache.Count("p1"), 2u);
    EXPECT_EQ(cache.Count("p2"), 1u);

    // The total: the oldest peer's oldest sessions leave first.
    cache.Clear();
    // Enough peers to fill the total exactly, e.g. MaxSessions 64 and MaxSessionsPerPeer 8 would
    // give 8 full peers; the checks below need MaxSessions to be a multiple of the per-peer bound
    // and peers + 1 to stay within MaxPeers, or peer eviction would interfere.
    const size_t peers = SslSessionCache::MaxSessions / SslSessionCache::MaxSessionsPerPeer;
    for (size_t p = 0; p < peers; ++p)
        for (size_t i = 0; i < SslSessionCache::MaxSessionsPerPeer; ++i)
            cache.Store("full" + std::to_string(p), MakeSession(TLS1_3_VERSION));
    EXPECT_EQ(cache.Size(), SslSessionCache::MaxSessions);
    // A new peer overflows the total by one, so full0, the peer stored longest ago, gives up one
    // session, its oldest, rather than leaving entirely.
    cache.Store("last", MakeSession(TLS1_3_VERSION));
    EXPECT_EQ(cache.Size(), SslSessionCache::MaxSessions);
    EXPECT_EQ(cache.Count("full0"), SslSessionCache::MaxSessionsPerPeer - 1);
    EXPECT_EQ(cache.Count("full1"), SslSessionCache::MaxSessionsPerPeer);
}

// Over loopback sockets: a server of this library (client certificates required) and a
// client with its own certificate.
class SslResumptionTest : public ::testing::Test {
protected:
    // The PKI and both certificates are made once for the suite and shared by every test in it.
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        server_ = pki_->Issue("core-resume-server");
        client_ = pki_->Issue("core-resume-client");
    }
    static void TearDownTestSuite() { pki_.reset(); }
    // Clearing the context cache before each test starts every test without sessions or contexts
    // left by an earlier one.
    void SetUp() override { SslContextCache::Clear(); }

    static Options ServerOptions() {
        Options o;
        o.SetOwnCertificate(server_.certificateFile, server_.keyFile, "")
            .SetTrustedCertificatesFilename(pki_->GetCaFile())
            .SetClientVerificationMode(Mode::RequireCertificate);
        return o;
    }
    static Options ClientOptions(const std::string& trusted = "") {
        Options o;
        o.SetOwnCertificate(client_.certificateFile, client_.keyFile, "")
            .SetTrustedCertificatesFilename(trusted.empty() ? pki_->GetCaFile() : trusted);
        return o;
    }
    // Equal options yield the same client context, so sessions are shared between calls; other
    // options reach another context with its own sessions.
    static SslSessionCache& ClientSessions(const Options& client = ClientOptions()) {
        return SslContextCache::Get(false, client)->sessions;
    }

    // One connection with a byte each way (the client reads the server's TLS 1.3 ticket
    // before it), both peer IDs checked; closed with closing alerts. Returns whether the
    // client resumed; fails the test when the handshake failed.
    static bool Connect(const std::string& peer, const Options& client = ClientOptions()) {
        KaSecTest::TcpPair pair = KaSecTest::MakeTcpPair();
        // The peer name is the key the client stores and looks up sessions under.
        KaSecTest::HandshakeResult r = KaSecTest::RunHandshake(pair, client, ServerOptions(), peer);
        EXPECT_TRUE(r.client && r.server) << KaSecTest::ErrorText(r.clientError) << KaSecTest::ErrorText(r.serverError);
        if (!r.client || !r.server) return false;
        EXPECT_EQ(r.client->GetPeerId().Std(), "core-resume-server");
        EXPECT_EQ(r.server->GetPeerId().Std(), "core-resume-client");
        // Both ends must agree on whether the session was resumed.
        EXPECT_EQ(r.client->IsSessionReused(), r.server->IsSessionReused());
        // Sending a byte from the server first lets the client read past the TLS 1.3 ticket, so
        // the session is stored before Close.
        r.server->GetOutputStream().Write("s", 1);
        r.server->GetOutputStream().Flush();
        EXPECT_EQ(KaSecTest::ReadExactly(r.client->GetInputStream(), 1), "s");
        r.client->GetOutputStream().Write("c", 1);
        r.client->GetOutputStream().Flush();
        EXPECT_EQ(KaSecTest::ReadExactly(r.server->GetInputStream(), 1), "c");
        // Read before Close, while the connection is still open.
        const bool reused = r.client->IsSessionReused();
        r.client->Close();
        r.server->Close();
        return reused;
    }

    static std::unique_ptr<TestPki> pki_;
    static TestPki::Node server_;
    static TestPki::Node client_;
};

std::unique_ptr<TestPki> SslResumptionTest::pki_;
TestPki::Node SslResumptionTest::server_;
TestPki::Node SslResumptionTest::client_;

TEST_F(SslResumptionTest, TheSamePeerResumesWithBothPeerIdsOfTheFullHandshake) {
    // The first connection is a full handshake and stores the ticket that the loop below resumes
    // with.
    EXPECT_FALSE(Connect("localhost:4433"));
    EXPECT_EQ(ClientSessions().Count("localhost:4433"), 1u) << "the ticket of the first connection";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Connect("localhost:4433")) << i;
    EXPECT_EQ(ClientSessions().Count("localhost:4433"), 1u) << "each resumption used one and brought one";
    // After the client sessions are forgotten, the next connection must again be full.
    SslContextCache::ForgetClientSessions();
    EXPECT_FALSE(Connect("localhost:4433"));
}

struct OtherPeer {
    const char* name;
    const char* peer;
};

// Lets gtest print the case by its name instead of the raw bytes of the struct.
void PrintTo(const OtherPeer& c, std::ostream* os) { *os << c.name; }

class SslResumptionOtherPeer : public SslResumptionTest, public ::testing::WithParamInterface<OtherPeer> {};

// The same server under another peer name (another port, an address instead of the host name, or
// no port) finds no session, and the first peer's session stays untouched.
TEST_P(SslResumptionOtherPeer, DoesNotResume) {
    EXPECT_FALSE(Connect("localhost:4433"));
    EXPECT_FALSE(Connect(GetParam().peer));
    EXPECT_EQ(ClientSessions().Count("localhost:4433"), 1u) << "left for its own peer";
    EXPECT_TRUE(Connect("localhost:4433"));
}

const OtherPeer OtherPeers[] = {
    {"AnotherPort", "localhost:4434"},
    {"AnotherHost", "127.0.0.1:4433"},
    {"NoPort", "localhost"},
};

// Test names take the case name, e.g. Cases/SslResumptionOtherPeer.DoesNotResume/NoPort.
INSTANTIATE_TEST_SUITE_P(Cases, SslResumptionOtherPeer, ::testing::ValuesIn(OtherPeers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslResumptionTest, AClientThatTrustsDifferentlyDoesNotResume) {
    EXPECT_FALSE(Connect("localhost:4433"));
    // A different trusted file makes different options and so a separate client context whose
    // first connection is full.
    const Options other = ClientOptions(pki_->GetCaAndIntermediateFile());
    EXPECT_FALSE(Connect("localhost:4433", other));
    EXPECT_TRUE(Connect("localhost:4433", other)) << "its own session";
    EXPECT_TRUE(Connect("localhost:4433"));
}

// A handshake whose verification failed keeps nothing, whatever the server sent.
TEST_F(SslResumptionTest, AFailedVerificationKeepsNoSession) {
    // This certificate names only elsewhere.example, so a client connecting to localhost:4433
    // rejects it; the second server's certificate comes from another CA and fails the chain check.
    TestPki::NodeSpec elsewhere("core-resume-elsewhere");
    elsewhere.dnsNames = {"elsewhere.example"};
    const TestPki::Node named = pki_->Issue(elsewhere);
    const TestPki::Node foreign = pki_->Issue(TestPki::NodeSpec("core-resume-foreign", TestPki::Issuer::OtherCa));
    for (const TestPki::Node* server : {&named, &foreign}) {
        Options serverOptions;
        serverOptions.SetOwnCertificate(server->certificateFile, server->keyFile, "");
        // Two attempts each, so a session kept by the first would show as a resumption attempt on
        // the second.
        for (int i = 0; i < 2; ++i) {
            KaSecTest::TcpPair pair = KaSecTest::MakeTcpPair();
            KaSecTest::HandshakeResult r = KaSecTest::RunHandshake(pair, ClientOptions(), serverOptions);
            EXPECT_FALSE(r.client) << server->certificateFile;
        }
        EXPECT_EQ(ClientSessions().Size(), 0u) << server->certificateFile;
    }
}

TEST_F(SslResumptionTest, AServerThatForgotTheSessionGetsAFullHandshake) {
    EXPECT_FALSE(Connect("localhost:4433"));
    // The same server options reach the context the connections used, and flushing with LONG_MAX
    // as the time drops every session in its cache.
    auto server = SslContextCache::Get(true, ServerOptions());
    SSL_CTX_flush_sessions(server->ctx.get(), LONG_MAX);
    EXPECT_EQ(SSL_CTX_sess_number(server->ctx.get()), 0);
    // The client still offers its kept session, which the server no longer knows, so the handshake
    // runs in full and a new session follows.
    EXPECT_FALSE(Connect("localhost:4433")) << "offered, refused, completed in full";
    EXPECT_TRUE(Connect("localhost:4433"));
}

// Against `openssl s_server -www`: one GET, its answer read to the end.
bool GetFromOpensslServer(int port, const std::string& peer, const Options& client) {
    // Connects to the running openssl server as the client end, with 5 second waits.
    KaSecTest::FdConnection socket(KaSecTest::TcpListener::Connect(port), 5000, false);
    KaSecSsl::SslClientConnection ssl(socket, KaPaxStr::String_t(peer.c_str()), client);
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    ssl.GetOutputStream().Write(get.data(), static_cast<int>(get.size()));
    ssl.GetOutputStream().Flush();
    char buffer[4096];
    // Reads until the stream ends (the -www server closes after its answer) or 1000 reads, which
    // also takes in any tickets the server sent.
    for (int i = 0; i < 1000 && ssl.GetInputStream().Read(buffer, sizeof buffer) >= 0; ++i) {
    }
    const bool reused = ssl.IsSessionReused();
    ssl.Close();
    return reused;
}

// Sessions of TLS 1.2 are resumed again and again; a server that sends many tickets fills
// a peer's share only.
TEST_F(SslResumptionTest, ATls12SessionResumesRepeatedlyAndManyTicketsStayBounded) {
    if (!KaSecTest::OpensslServer::Available()) GTEST_SKIP() << "openssl missing";
    Options client;
    client.SetTrustedCertificatesFilename(pki_->GetCaFile());
    {
        // Limited to TLS 1.2; the block stops this server before the next one starts.
        KaSecTest::OpensslServer tls12(server_.certificateFile, server_.keyFile, {"-www", "-tls1_2"});
        ASSERT_TRUE(tls12.IsRunning());
        const std::string peer = "127.0.0.1:" + std::to_string(tls12.GetPort());
        EXPECT_FALSE(GetFromOpensslServer(tls12.GetPort(), peer, client));
        EXPECT_TRUE(GetFromOpensslServer(tls12.GetPort(), peer, client));
        EXPECT_TRUE(GetFromOpensslServer(tls12.GetPort(), peer, client));
        // A TLS 1.2 session stays after each resumption, so one session serves all three
        // connections.
        EXPECT_EQ(ClientSessions(client).Count(peer), 1u);
    }
    // Eight tickets more than one peer may keep, so the bound has to drop the surplus.
    const int tickets = static_cast<int>(SslSessionCache::MaxSessionsPerPeer) + 8;
    KaSecTest::OpensslServer many(server_.certificateFile, server_.keyFile,
                                  {"-www", "-num_tickets", std::to_string(tickets)});
    ASSERT_TRUE(many.IsRunning());
    const std::string peer = "127.0.0.1:" + std::to_string(many.GetPort());
    EXPECT_FALSE(GetFromOpensslServer(many.GetPort(), peer, client));
    // Only this peer's share fills; the extra tickets are discarded rather than stored.
    EXPECT_EQ(ClientSessions(client).Count(peer), SslSessionCache::MaxSessionsPerPeer);
    EXPECT_TRUE(GetFromOpensslServer(many.GetPort(), peer, client));
}

}  // namespace
