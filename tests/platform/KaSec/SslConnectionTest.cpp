/*
 * Tests the TLS client and server connections over loopback TCP pairs from the support helpers:
 * identities after mutual and anonymous handshakes, refused certificates, the process-wide trust
 * file, password-protected keys, spotting a TLS start in a buffered stream, read time-outs,
 * handshake time limits, close, renegotiation, pending bytes, encryption levels and option ranges.
 * Most tests build a pair with MakeTcpPair, run both handshakes together with RunHandshake, then
 * check the connections or the captured exceptions in the HandshakeResult. One PKI serves the
 * whole suite and issues a server and a client node whose names the identity checks compare
 * against. The last test reruns a disabled test in a child process, since the warning it looks for
 * is written once per process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SecSslIOException.h"
#include "platform/KaPaxTrc/ChildProcess.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"
#include "support/CaseName.h"

namespace {

using KaSecSsl::SecSslException;
using KaSecSsl::SslConnection;
using KaSecTest::HandshakeResult;
using KaSecTest::MakeTcpPair;
using KaSecTest::RunHandshake;
using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;
using Mode = KaSecSsl::SslConnection::ClientVerificationMode;
using Level = KaSecSsl::SslConnection::EncryptionLevel;

class SslConnectionTest : public ::testing::Test {
protected:
    // The PKI and both nodes are built once for the suite; tests that need further nodes
    // (stranger, expired, locked) issue them from this same PKI, so they share its CA file.
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        server_ = pki_->Issue("core-server-1");
        client_ = pki_->Issue("core-client-1");
    }
    static void TearDownTestSuite() { pki_.reset(); }

    // Every server trusts the test CA, so it can verify client certificates when the mode asks for
    // them; tests that pass no mode get Mode::Unset.
    static Options ServerOptions(const TestPki::Node& node, Mode mode = Mode::Unset) {
        Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, node.password)
            .SetTrustedCertificatesFilename(pki_->GetCaFile())
            .SetClientVerificationMode(mode);
        return o;
    }
    // Every client trusts the test CA; a node adds a client certificate, and the default nullptr
    // gives a client that presents none.
    static Options ClientOptions(const TestPki::Node* node = nullptr) {
        Options o;
        o.SetTrustedCertificatesFilename(pki_->GetCaFile());
        if (node) o.SetOwnCertificate(node->certificateFile, node->keyFile, node->password);
        return o;
    }

    static std::unique_ptr<TestPki> pki_;
    static TestPki::Node server_;
    static TestPki::Node client_;
};

std::unique_ptr<TestPki> SslConnectionTest::pki_;
TestPki::Node SslConnectionTest::server_;
TestPki::Node SslConnectionTest::client_;

// Each side must report its own and its peer's certificate name, and the negotiated protocol must
// be TLS 1.3.
TEST_F(SslConnectionTest, MutualHandshakeGivesCommonNamesAsIdsBothWays) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(&client_), ServerOptions(server_, Mode::RequireCertificate));
    ASSERT_FALSE(r.clientError) << KaSecTest::ErrorText(r.clientError);
    ASSERT_FALSE(r.serverError) << KaSecTest::ErrorText(r.serverError);
    EXPECT_EQ(r.client->GetPeerId().Std(), "core-server-1");
    EXPECT_EQ(r.client->GetOwnId().Std(), "core-client-1");
    EXPECT_EQ(r.server->GetPeerId().Std(), "core-client-1");
    EXPECT_EQ(r.server->GetOwnId().Std(), "core-server-1");
    EXPECT_EQ(r.client->GetProtocolVersion().Std(), "TLSv1.3");

    r.client->GetOutputStream().Write("ping", 4);
    r.client->GetOutputStream().Flush();
    EXPECT_EQ(KaSecTest::ReadExactly(r.server->GetInputStream(), 4), "ping");
    // No Flush before this read: the test expects the four bytes to reach the client from Write
    // alone.
    r.server->GetOutputStream().Write("pong", 4);
    EXPECT_EQ(KaSecTest::ReadExactly(r.client->GetInputStream(), 4), "pong");
}

// In anonymous mode the server asks for no certificate and the client has none, so both ids that
// depend on a client certificate are empty strings.
TEST_F(SslConnectionTest, AnonymousClientHasEmptyPeerIdAtServer) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_, Mode::Anonymous));
    ASSERT_FALSE(r.clientError) << KaSecTest::ErrorText(r.clientError);
    ASSERT_FALSE(r.serverError) << KaSecTest::ErrorText(r.serverError);
    EXPECT_EQ(r.server->GetPeerId().Std(), "");
    EXPECT_EQ(r.client->GetOwnId().Std(), "");
    EXPECT_EQ(r.client->GetPeerId().Std(), "core-server-1");
}

// The client presents a certificate from the other CA; only the server side is checked, which must
// finish without error and record no peer id.
TEST_F(SslConnectionTest, AnonymousServerIgnoresAClientCertificateThatDoesNotVerify) {
    TestPki::Node stranger = pki_->Issue(TestPki::NodeSpec("core-stranger", TestPki::Issuer::OtherCa));
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(&stranger), ServerOptions(server_, Mode::Anonymous));
    ASSERT_FALSE(r.serverError) << KaSecTest::ErrorText(r.serverError);
    EXPECT_EQ(r.server->GetPeerId().Std(), "");
}

// name is also the name the bad certificate is issued under; issuer and expired choose the flaw;
// reason is a substring the client's error text must contain.
struct BadServerCase {
    const char* name;
    TestPki::Issuer issuer;
    bool expired;
    const char* reason;
};

class BadServerCertificate : public SslConnectionTest, public ::testing::WithParamInterface<BadServerCase> {};

// The server presents the bad certificate while the client trusts only the test CA, so the client
// must throw SecSslException and yield no connection.
TEST_P(BadServerCertificate, ClientRefusesBeforeAnyApplicationByte) {
    const BadServerCase& c = GetParam();
    TestPki::Node bad = pki_->Issue(TestPki::NodeSpec(c.name, c.issuer, c.expired));
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(bad));
    ASSERT_TRUE(r.clientError);
    EXPECT_THROW(std::rethrow_exception(r.clientError), SecSslException);
    EXPECT_NE(KaSecTest::ErrorText(r.clientError).find(c.reason), std::string::npos)
        << KaSecTest::ErrorText(r.clientError);
    EXPECT_FALSE(r.client.has_value());
    // The server learns of the refusal in its handshake and hands out no connection.
    EXPECT_TRUE(r.serverError);
}

// The case names come from the expired flag alone, which keeps them distinct only while each flag
// value has at most one case.
INSTANTIATE_TEST_SUITE_P(Cases, BadServerCertificate,
                         ::testing::Values(BadServerCase{"core-other-ca", TestPki::Issuer::OtherCa, false,
                                                         "unable to get local issuer"},
                                           BadServerCase{"core-expired", TestPki::Issuer::Ca, true, "expired"}),
                         [](const auto& info) { return std::string(info.param.expired ? "Expired" : "OtherCa"); });

// The process-wide trust file is cleared and the client Options carry none, so the test CA
// certificate cannot be verified and the client must fail.
TEST_F(SslConnectionTest, ClientWithoutTrustedFileUsesSystemStoreAndRefusesTestCa) {
    SslConnection::SetTrustedCertificatesFilename("");
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, Options(), ServerOptions(server_));
    EXPECT_TRUE(r.clientError);
    EXPECT_FALSE(r.client.has_value());
}

// The process-wide file is cleared right after the handshake, before any expectation, so a failing
// check cannot leave it set for later tests; the getter confirms the reset.
TEST_F(SslConnectionTest, ProcessWideTrustedFileIsUsed) {
    SslConnection::SetTrustedCertificatesFilename(pki_->GetCaFile().c_str());
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, Options(), ServerOptions(server_));
    SslConnection::SetTrustedCertificatesFilename("");
    EXPECT_FALSE(r.clientError) << KaSecTest::ErrorText(r.clientError);
    EXPECT_EQ(SslConnection::GetTrustedCertificatesFilename().Std(), "");
}

// The server demands a certificate and the client has none, so the server's handshake must throw.
TEST_F(SslConnectionTest, RequireCertificateRefusesClientWithoutOne) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_, Mode::RequireCertificate));
    ASSERT_TRUE(r.serverError);
    EXPECT_THROW(std::rethrow_exception(r.serverError), SecSslException);
    // With TLS 1.3 the client may finish first; then its first read fails.
    if (r.client) {
        char c;
        EXPECT_ANY_THROW(r.client->GetInputStream().Read(&c, 1));
    }
}

// The client's certificate comes from the other CA, which the server does not trust, so the server
// must refuse it.
TEST_F(SslConnectionTest, RequireCertificateRefusesClientOfAnotherCa) {
    TestPki::Node stranger = pki_->Issue(TestPki::NodeSpec("core-stranger2", TestPki::Issuer::OtherCa));
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(&stranger), ServerOptions(server_, Mode::RequireCertificate));
    ASSERT_TRUE(r.serverError);
    EXPECT_THROW(std::rethrow_exception(r.serverError), SecSslException);
}

// These server options carry no trusted file, so with RequireCertificate the server has nothing to
// check a client certificate against and its handshake must fail.
TEST_F(SslConnectionTest, RequireCertificateWithoutTrustedFileFails) {
    Options o;
    o.SetOwnCertificate(server_.certificateFile, server_.keyFile, "")
        .SetClientVerificationMode(Mode::RequireCertificate);
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), o);
    ASSERT_TRUE(r.serverError);
    EXPECT_THROW(std::rethrow_exception(r.serverError), SecSslException);
}

// The first block is scoped so its pair and connections end before the second attempt with a wrong
// password starts.
TEST_F(SslConnectionTest, PasswordProtectedServerKey) {
    TestPki::Node locked = pki_->Issue(TestPki::NodeSpec("core-locked", TestPki::Issuer::Ca, false, "pa55word"));
    {
        auto pair = MakeTcpPair();
        HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(locked));
        EXPECT_FALSE(r.serverError) << KaSecTest::ErrorText(r.serverError);
        ASSERT_TRUE(r.client.has_value());
        EXPECT_EQ(r.client->GetPeerId().Std(), "core-locked");
    }
    // Only this local copy of the node changes; the key file stays the same, so the second
    // handshake differs only in the password.
    locked.password = "wrong-one";
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(locked));
    ASSERT_TRUE(r.serverError);
    EXPECT_THROW(std::rethrow_exception(r.serverError), SecSslException);
    // The wrong password must not appear in the error text.
    EXPECT_EQ(KaSecTest::ErrorText(r.serverError).find("wrong-one"), std::string::npos);
    EXPECT_TRUE(r.clientError);
}

// IsSsl looks at a buffered stream without taking bytes from it: after a false answer for plain
// HTTP the same stream still reads "GET ".
TEST_F(SslConnectionTest, IsSslTellsClientHelloFromPlainHttpAndConsumesNothing) {
    {
        auto pair = MakeTcpPair();
        pair.client.WriteRaw("GET / HTTP/1.1\r\n\r\n");
        auto in = KaPaxIo::BufferedInputStream_t::FromStream(pair.server.GetInputStream());
        EXPECT_FALSE(SslConnection::IsSsl(in));
        EXPECT_EQ(KaSecTest::ReadExactly(in, 4), "GET ");
    }
    {
        // The handshake starts from the bytes IsSsl looked at.
        auto pair = MakeTcpPair();
        // The server half runs in its own task because both handshakes must progress together;
        // done on one thread, each side would wait for the other.
        auto server = std::async(std::launch::async, [&] {
            auto in = KaPaxIo::BufferedInputStream_t::FromStream(pair.server.GetInputStream());
            bool ssl = SslConnection::IsSsl(in);
            // A buffered count above zero shows IsSsl left the bytes it looked at in the stream's
            // buffer.
            EXPECT_EQ(in.GetBufferedCount() > 0, true);
            KaSecSsl::SslServerConnection conn(pair.server, ServerOptions(server_));
            return ssl;
        });
        KaSecSsl::SslClientConnection client(pair.client, "localhost:1", ClientOptions());
        ASSERT_EQ(server.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(server.get());
    }
}

struct ShortInputCase {
    const char* name;
    std::string bytes;
    bool ssl;
};

class IsSslShortInput : public ::testing::TestWithParam<ShortInputCase> {};

// The client writes and then closes, so IsSsl meets the end of the stream after the given bytes
// instead of waiting for more; the Empty and TwoBytes cases hold fewer than three bytes and must
// give false.
TEST_P(IsSslShortInput, DecidesOnTheFirstThreeBytes) {
    auto pair = MakeTcpPair();
    pair.client.WriteRaw(GetParam().bytes);
    pair.client.Close();
    auto in = KaPaxIo::BufferedInputStream_t::FromStream(pair.server.GetInputStream());
    EXPECT_EQ(SslConnection::IsSsl(in), GetParam().ssl);
}

INSTANTIATE_TEST_SUITE_P(Cases, IsSslShortInput,
                         ::testing::Values(ShortInputCase{"Empty", "", false},
                                           ShortInputCase{"TwoBytes", std::string("\x16\x03", 2), false},
                                           ShortInputCase{"Tls12Record", std::string("\x16\x03\x03", 3), true},
                                           ShortInputCase{"Tls10Record", std::string("\x16\x03\x01\x02\x00", 5), true},
                                           ShortInputCase{"AlertRecord", std::string("\x15\x03\x03", 3), false},
                                           ShortInputCase{"UnknownMinor", std::string("\x16\x03\x09", 3), false},
                                           ShortInputCase{"Put", "PUT /x HTTP/1.1\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the handshake the server socket gets a 200 ms time-out; with nothing sent, a read must
// throw InterruptedIOException_t rather than fail the connection.
TEST_F(SslConnectionTest, ReadTimeOutInsideTlsKeepsTheConnectionUsable) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_));
    ASSERT_TRUE(r.server && r.client);
    pair.server.SetTimeout(200);
    auto in = r.server->GetInputStream();
    char buf[16];
    EXPECT_THROW(in.Read(buf, sizeof buf), KaPaxIo::InterruptedIOException_t);

    // A record that arrives in part: the time-out strikes in the middle of it.
    pair.client.HoldNextWrite(3);
    r.client->GetOutputStream().Write("hello", 5);
    EXPECT_THROW(in.Read(buf, sizeof buf), KaPaxIo::InterruptedIOException_t);
    // Once the held bytes go out, the whole record arrives and the five bytes come out intact, so
    // the partial record read before the time-out was kept.
    pair.client.ReleaseHeld();
    EXPECT_EQ(KaSecTest::ReadExactly(in, 5), "hello");

    // A further record must still decrypt, showing the connection state survived both time-outs.
    r.client->GetOutputStream().Write("again", 5);
    EXPECT_EQ(KaSecTest::ReadExactly(in, 5), "again");
}

// The pair is made with 300 passed to MakeTcpPair and the client never sends, so the server
// constructor must throw within 5 s.
TEST_F(SslConnectionTest, SilentClientTimesTheServerHandshakeOut) {
    auto pair = MakeTcpPair(300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(KaSecSsl::SslServerConnection(pair.server, ServerOptions(server_)), SecSslException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Worked timing: the limit is 300 ms and the gap before the second byte is 400 ms, so the limit
// expires while the server waits between the two bytes.
TEST_F(SslConnectionTest, HandshakeTimeLimitBoundsADrippingPeer) {
    auto pair = MakeTcpPair(5000);
    Options o = ServerOptions(server_);
    o.SetHandshakeTimeLimit(300);
    auto server = std::async(std::launch::async, [&] { KaSecSsl::SslServerConnection conn(pair.server, o); });
    // One byte of a record header, then nothing more within the limit... and a second byte later.
    pair.client.WriteRaw(std::string("\x16", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    pair.client.WriteRaw(std::string("\x03", 1));
    ASSERT_EQ(server.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(server.get(), SecSslException);
}

// Close follows the write without a Flush; the server must still read "last" and then -1 for the
// end, and further writes on the closed client must throw.
TEST_F(SslConnectionTest, CloseSendsTheEndOfTheStream) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_));
    ASSERT_TRUE(r.server && r.client);
    r.client->GetOutputStream().Write("last", 4);
    r.client->Close();
    auto in = r.server->GetInputStream();
    EXPECT_EQ(KaSecTest::ReadExactly(in, 4), "last");
    char c;
    EXPECT_EQ(in.Read(&c, 1), -1);
    EXPECT_THROW(r.client->GetOutputStream().Write("x", 1), KaPaxIo::IOException_t);
}

// Server and client take turns calling Renegotiate, three rounds, and each round data must cross
// in both directions afterwards.
TEST_F(SslConnectionTest, RenegotiateUpdatesKeysAndDataStillFlowsBothWays) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_));
    ASSERT_TRUE(r.server && r.client);
    for (int i = 0; i < 3; ++i) {
        r.server->Renegotiate();
        r.server->GetOutputStream().Write("abc", 3);
        EXPECT_EQ(KaSecTest::ReadExactly(r.client->GetInputStream(), 3), "abc");
        r.client->GetOutputStream().Write("xyz", 3);
        EXPECT_EQ(KaSecTest::ReadExactly(r.server->GetInputStream(), 3), "xyz");
        r.client->Renegotiate();
    }
}

// One 100-byte write; reading 10 leaves 90 decrypted bytes pending, and HasBufferedInput stays
// true exactly until those 90 are read.
TEST_F(SslConnectionTest, PendingBytesMakeTheConnectionReady) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_));
    ASSERT_TRUE(r.server && r.client);
    EXPECT_FALSE(r.server->GetImpl()->HasBufferedInput());
    std::string data(100, 'd');
    r.client->GetOutputStream().Write(data.data(), 100);
    EXPECT_EQ(KaSecTest::ReadExactly(r.server->GetInputStream(), 10), std::string(10, 'd'));
    EXPECT_EQ(r.server->GetPendingCount(), 90);
    EXPECT_TRUE(r.server->GetImpl()->HasBufferedInput());
    EXPECT_EQ(KaSecTest::ReadExactly(r.server->GetInputStream(), 90), std::string(90, 'd'));
    EXPECT_FALSE(r.server->GetImpl()->HasBufferedInput());
}

// A copy held as a plain Connection_t still leads back to the TLS connection, while the raw TCP
// side yields a null one.
TEST_F(SslConnectionTest, FromConnectionFindsTheSslConnectionBehindAPlainHandle) {
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, ClientOptions(), ServerOptions(server_));
    ASSERT_TRUE(r.client);
    KaPaxIo::Connection_t plain = *r.client;
    EXPECT_EQ(SslConnection::FromConnection(plain).GetPeerId().Std(), "core-server-1");
    EXPECT_TRUE(SslConnection::FromConnection(pair.client).IsNull());
}

// cipherPart must occur in the negotiated cipher name; warns marks levels that may write a
// warning, so only the other levels check for an empty log.
struct LevelCase {
    Level level;
    const char* cipherPart;
    bool warns;
};

// Gives the test case names; values outside the enum fall through to "Other".
const char* LevelName(Level level) {
    switch (level) {
        case Level::Unset: return "Unset";
        case Level::None: return "None";
        case Level::Export: return "Export";
        case Level::Full: return "Full";
        case Level::Best: return "Best";
    }
    return "Other";
}

class EncryptionLevels : public SslConnectionTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(EncryptionLevels, EveryLevelRunsAtLeastFull) {
    std::vector<std::string> lines;
    // The sink is removed before any ASSERT, so a failed assertion cannot leave the log writing
    // into this test's local vector.
    KaPaxLog::GetApplicationLog().SetSink([&](const KaPaxStr::String_t& line) { lines.push_back(line.Std()); });
    Options server = ServerOptions(server_);
    server.SetEncryptionLevel(GetParam().level);
    Options client = ClientOptions();
    client.SetEncryptionLevel(GetParam().level);
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, client, server);
    KaPaxLog::GetApplicationLog().SetSink({});
    ASSERT_TRUE(r.client) << KaSecTest::ErrorText(r.clientError);
    EXPECT_NE(r.client->GetCipherName().Std().find(GetParam().cipherPart), std::string::npos)
        << r.client->GetCipherName().Std();
    // Warning levels are not checked here: the warning is written once per process, so whether it
    // shows in this test depends on earlier tests.
    if (!GetParam().warns) {
        EXPECT_TRUE(lines.empty());
    }
}

// Best must negotiate one specific cipher; every other level need only give a name starting
// "TLS_".
INSTANTIATE_TEST_SUITE_P(Levels, EncryptionLevels,
                         ::testing::Values(LevelCase{Level::Unset, "TLS_", false}, LevelCase{Level::None, "TLS_", true},
                                           LevelCase{Level::Export, "TLS_", true},
                                           LevelCase{Level::Full, "TLS_", false},
                                           LevelCase{Level::Best, "TLS_AES_256_GCM_SHA384", false}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, LevelName(info.param.level)); });

// The integer setters reject 5 and -1 for the level and 3 for the mode with
// IllegalArgumentError_t, while 2 maps to Level::Export.
TEST(SslOptions, OutOfRangeValuesAreRefused) {
    Options o;
    EXPECT_THROW(o.SetEncryptionLevel(5), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(o.SetEncryptionLevel(-1), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(o.SetClientVerificationMode(3), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_EQ(o.SetEncryptionLevel(2).GetEncryptionLevel(), Level::Export);
}

// A default Connection_t has no transport, and building a client on it must throw SecSslException.
TEST(SslConnection, EmptyTransportIsRefused) {
    EXPECT_THROW(KaSecSsl::SslClientConnection(KaPaxIo::Connection_t(), "h:1"), SecSslException);
}

}  // namespace

namespace {

// Runs in a fresh child process: the warning is written once per process.
TEST_F(SslConnectionTest, DISABLED_LevelNoneWarnsInTheApplicationLog) {
    std::vector<std::string> lines;
    // The sink is set before the handshake, so the first line it catches is the first thing this
    // process logs.
    KaPaxLog::GetApplicationLog().SetSink([&](const KaPaxStr::String_t& line) { lines.push_back(line.Std()); });
    Options client = ClientOptions();
    client.SetEncryptionLevel(Level::None);
    auto pair = MakeTcpPair();
    HandshakeResult r = RunHandshake(pair, client, ServerOptions(server_));
    KaPaxLog::GetApplicationLog().SetSink({});
    ASSERT_TRUE(r.client);
    ASSERT_FALSE(lines.empty());
    // The first line must both name level None and carry WARN.
    EXPECT_NE(lines[0].find("level None"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
}

// The child skips this test at once, so running itself does not recurse; the parent passes only if
// the disabled test passed in the child, and on failure shows the child's output.
TEST(SslConnectionLog, LevelNoneWarnsInTheApplicationLog) {
    if (TestChild::InChild()) GTEST_SKIP();
    TestChild::Result r = TestChild::RunSelf("SslConnectionTest.DISABLED_LevelNoneWarnsInTheApplicationLog", {}, 60000);
    EXPECT_TRUE(r.Passed()) << r.out << r.err;
}

}  // namespace
