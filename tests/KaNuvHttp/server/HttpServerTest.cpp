/*
 * Exercises the public HttpServer handle and its implementation one behaviour at a time. The
 * behaviours are: listening on a chosen or free port, refusing peers by address with a raw 403,
 * answering 503 beyond MAX_CONNECTIONS, ending a blocked accept with Interrupt or Close, the
 * case-insensitive connection registry, the global server, configuration updates that move the
 * listener, the checks of TLS files, and when reverse administration channel settings exist. Tests
 * build servers with MakeServer or a Configuration_t, and the fixture's LogCapture counts logged
 * message numbers such as 99, 101, 102, 972 and 973. ConnectFrom and ReadToEnd let a test connect
 * from a second loopback address and read what the server sends until it closes.
 */
#include "KaNuvHttp/HttpServer.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "support/MessageNumber.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "support/Waiting.h"
#include "support/ChildTestRun.h"
#include "platform/KaSec/TestPki.h"

using KaNuvHttp::HttpServer;
using KaNuvHttp::HttpServerConnection;
using KaNuvHttp::HttpServerConnectionImpl;
using KaNuvServerTest::LogCapture;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;
using KaNuvTest::MessageNumber;

namespace {

// Each test gets fresh ConfigKeys and LogCapture; the log counts below start from zero in every
// test.
class HttpServerTest : public ::testing::Test {
protected:
    KaNuvServerTest::ConfigKeys keys;
    LogCapture log;
};

// A client whose connection comes from `source` (another loopback address).
int ConnectFrom(const char* source, int port) {
    // Binding to `source` with port 0 before connecting makes the server see that address as the
    // peer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The five-second receive timeout bounds ReadToEnd if the server never closes the connection.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Collects bytes until recv returns 0 on close, or -1 on error or timeout. A server that writes
// the 403 line and closes yields exactly that string.
std::string ReadToEnd(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST_F(HttpServerTest, ListensOnAFreePortWhenNoneIsConfigured) {
    HttpServer server = MakeServer();
    EXPECT_GT(server.GetPort(), 0);
    EXPECT_EQ(server.GetProtocol(), "HTTPS");
    EXPECT_EQ(server.GetBindAddress(), "127.0.0.1");
    EXPECT_EQ(server->GetNamespace(), "default");
    RawClient client(server.GetPort());
    EXPECT_TRUE(client.Connected());
    HttpServerConnection connection = server.AcceptConnection();
    EXPECT_EQ(server.GetOpenConnectionCount(), 1);
    connection.Close();
    EXPECT_EQ(server.GetOpenConnectionCount(), 0);
}

// An unresolvable bind host makes construction throw and logs message 99 exactly once.
TEST_F(HttpServerTest, AnUnusableBindAddressFailsWithMessage99) {
    try {
        MakeServer({{"SERVER_BIND_ADDR", "no-such-host.invalid"}});
        FAIL();
    } catch (const KaPaxMsg::Exception_t&) {
    }
    EXPECT_EQ(log.Count(99), 1) << log.All();
}

TEST_F(HttpServerTest, RefusedAddressGetsTheRaw403AndTheAcceptWaitsOn) {
    HttpServer server = MakeServer({{"ACCEPT_HOSTS", "127.0.0.1"}, {"MAX_CONNECTIONS", "1"}});
    auto accepted = std::async(std::launch::async, [&server] { return server.AcceptConnection(); });
    const int refused = ConnectFrom("127.0.0.2", server.GetPort());
    EXPECT_EQ(ReadToEnd(refused), "HTTP/1.1 403 Forbidden\r\n\r\n");
    ::close(refused);
    // The accept has not returned for the refused peer, so it is still waiting for an admitted
    // one.
    EXPECT_TRUE(KaNuvTest::StillBlocked(accepted));
    RawClient admitted(server.GetPort());
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    HttpServerConnection first = accepted.get();
    EXPECT_FALSE(first.IsNull());
    EXPECT_EQ(log.Count(101), 1);
    EXPECT_NE(log.All().find("127.0.0.2"), std::string::npos);

    // At the limit: an allowed peer gets 503, a refused one still 403.
    auto next = std::async(std::launch::async, [&server] { return server.AcceptConnection(); });
    RawClient busy(server.GetPort());
    EXPECT_EQ(busy.ReadAll(), "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    const int refusedAgain = ConnectFrom("127.0.0.2", server.GetPort());
    EXPECT_EQ(ReadToEnd(refusedAgain), "HTTP/1.1 403 Forbidden\r\n\r\n");
    ::close(refusedAgain);
    // The 503 answer is logged as message 102, once.
    EXPECT_EQ(log.Count(102), 1);
    // Closing `first` frees the only slot, so the next allowed client reaches the pending accept.
    first.Close();
    RawClient later(server.GetPort());
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(next.get().IsNull());
}

// Interrupt must end a blocked accept with InterruptedIOException_t message 100 within three
// seconds. It must also leave the server interrupted.
TEST_F(HttpServerTest, InterruptEndsABlockedAcceptAndEveryLaterOne) {
    HttpServer server = MakeServer();
    auto blocked = std::async(std::launch::async, [&server] {
        try {
            server.AcceptConnection();
            return -1;
        } catch (const KaPaxIo::InterruptedIOException_t& e) {
            return MessageNumber(e);
        }
    });
    EXPECT_TRUE(KaNuvTest::StillBlocked(blocked));
    const auto start = std::chrono::steady_clock::now();
    server.Interrupt();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // `late` is already connected when this accept starts, yet the accept still throws message
    // 100.
    RawClient late(server.GetPort());
    try {
        server.AcceptConnection();
        FAIL();
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 100);
    }
}

// Its wake-up connection is taken by the listening socket's backlog: nothing waits for an accept
// that never comes, which would hang.
TEST_F(HttpServerTest, InterruptWithoutAnAcceptWaitsForNoAccept) {
    // Only the elapsed time is checked: Interrupt must return within five seconds when no accept
    // is running.
    HttpServer server = MakeServer();
    const auto start = std::chrono::steady_clock::now();
    server.Interrupt();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A Close from another thread must end a blocked accept with an IOException_t.
TEST_F(HttpServerTest, CloseFromAnotherThreadEndsTheAccept) {
    HttpServer server = MakeServer();
    auto blocked = std::async(std::launch::async, [&server] {
        try {
            server.AcceptConnection();
            return false;
        } catch (const KaPaxIo::IOException_t&) {
            return true;
        }
    });
    EXPECT_TRUE(KaNuvTest::StillBlocked(blocked));
    server.Close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
}

// The keys differ only in case, so b replaces a and one entry remains. A lookup hands b out and
// removes it, so the second lookup gets null.
TEST_F(HttpServerTest, RegistryKeysIgnoreCaseAndHandOutOnce) {
    HttpServer server = MakeServer();
    HttpServerConnection a = HttpServerConnectionImpl::New(server, KaPaxNet::Socket_t(), nullptr);
    HttpServerConnection b = HttpServerConnectionImpl::New(server, KaPaxNet::Socket_t(), nullptr);
    a->SetConnKey("Key-1");
    b->SetConnKey("KEY-1");
    EXPECT_TRUE(server->AddConnectionToList(a));
    EXPECT_TRUE(server->AddConnectionToList(b));
    EXPECT_EQ(server->GetRegistryCount(), 1);
    EXPECT_TRUE(server->GetConnectionObject("key-1") == b);
    EXPECT_TRUE(server->GetConnectionObject("key-1").IsNull());
    // a left the registry when b replaced it, so removing it reports false.
    EXPECT_FALSE(server->RemoveConnectionFromList(a));
    server->AddConnectionToList(a);
    // Removal matches by key, so removing b takes out the entry that now holds a.
    EXPECT_TRUE(server->RemoveConnectionFromList(b));  // chosen by key alone
    EXPECT_EQ(server->GetRegistryCount(), 0);
}

// Two threads ask for the global server at once and must get the same handle, whose sender id is
// "unknown". Setting a null handle afterwards clears the global for later tests.
TEST_F(HttpServerTest, GlobalServerIsMadeOnce) {
    auto first = std::async(std::launch::async, [] { return HttpServer::GetGlobalServer(); });
    HttpServer second = HttpServer::GetGlobalServer();
    HttpServer one = first.get();
    EXPECT_TRUE(one == second);
    EXPECT_EQ(one->GetSenderID(), "unknown");
    HttpServer::SetGlobalServer(HttpServer());
}

// An update naming the current port returns 0 and keeps the listener. An update naming another
// port returns ListenerChanged and rebinds, after which the old port refuses connections.
TEST_F(HttpServerTest, ConfigUpdateMovesTheListenerOnlyWhenNeeded) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    HttpServer server(configuration, "t");
    const int port = server.GetPort();
    configuration.SetAttrValue("SERVER_PORT", std::to_string(port).c_str());
    EXPECT_EQ(server->ConfigUpdated(configuration, ""), 0);
    EXPECT_EQ(server.GetPort(), port);
    HttpServer spare = MakeServer();
    const int other = spare.GetPort();
    // Closing the spare releases its port so the update can bind to it.
    spare.Close();
    configuration.SetAttrValue("SERVER_PORT", std::to_string(other).c_str());
    EXPECT_EQ(server->ConfigUpdated(configuration, ""), KaNuvHttp::ServerConfig::ListenerChanged);
    EXPECT_EQ(server.GetPort(), other);
    EXPECT_FALSE(RawClient(port).Connected());
    EXPECT_TRUE(RawClient(other).Connected());
}

// A server given port 0 listens where the system chose: an unchanged configuration leaves it there.
TEST_F(HttpServerTest, ConfigUpdateOfAPortZeroServerKeepsItsPort) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    HttpServer server(configuration, "t");
    const int port = server.GetPort();
    ASSERT_GT(port, 0);
    // Three unchanged updates in a row must each return 0 and leave the listener on the same port.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server->ConfigUpdated(configuration, ""), 0);
        EXPECT_EQ(server.GetPort(), port);
        EXPECT_TRUE(RawClient(port).Connected());
    }
}

// TLS settings are looked at when the server starts listening: each file that cannot be used is an
// error in the application log naming the file and why, a key others can read a warning; the
// server listens all the same and serves plain clients.
class TlsSettingsTest : public HttpServerTest {
protected:
    // `other` is issued by the same CA but supplies a key that belongs to a different certificate.
    void SetUp() override {
        node = pki.Issue("tls-check-node");
        other = pki.Issue("tls-check-other");
    }
    // A server with these files (empty: not set), and what it logged while it started.
    HttpServer Start(const std::string& certificate, const std::string& key, const std::string& ca,
                     const std::string& password = "") {
        // Every start passes all four settings, so each test varies only the file it is about.
        return MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", certificate},
                           {"SSL_PRIVATE_KEY_FILENAME", key},
                           {"SSL_CA_CERTIFICATE_FILENAME", ca},
                           {"SSL_PRIVATE_KEY_PASSWORD", password}});
    }
    // The single error the server kept, checked against the log: 972 naming `file` and `reason`.
    void ExpectUnusable(const HttpServer& server, const std::string& setting, const std::string& file,
                        const std::string& reason) {
        const KaPaxMsg::MessageList_t errors = server->GetTlsSettingsErrors();
        ASSERT_EQ(errors.GetCount(), 1) << log.All();
        EXPECT_EQ(errors.Get(0).GetNumber(), 972);
        const std::string text = errors.Get(0).GetText().Std();
        EXPECT_NE(text.find(setting + " names the file '" + file + "'"), std::string::npos) << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
        EXPECT_EQ(log.Count(972), 1) << log.All();
        EXPECT_NE(log.All().find(file), std::string::npos) << log.All();
        // Still listening.
        EXPECT_TRUE(RawClient(server->GetPort()).Connected());
    }

    // pki provides the CA file and the directory the test files live in; node and other are issued
    // from it in SetUp.
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::Node node;
    KaSecTest::TestPki::Node other;
};

// Both a usable set of files and no TLS files at all must leave no kept error and log neither 972
// nor 973.
TEST_F(TlsSettingsTest, UsableFilesGiveNoMessage) {
    HttpServer server = Start(node.certificateFile, node.keyFile, pki.GetCaFile());
    EXPECT_TRUE(server->GetTlsSettingsErrors().IsEmpty());
    EXPECT_EQ(log.Count(972) + log.Count(973), 0) << log.All();
    // Without TLS files there is nothing to look at.
    HttpServer plain = MakeServer();
    EXPECT_TRUE(plain->GetTlsSettingsErrors().IsEmpty());
    EXPECT_EQ(log.Count(972) + log.Count(973), 0) << log.All();
}

TEST_F(TlsSettingsTest, MissingCertificate) {
    // The path lies in the pki directory but is never created.
    const std::string missing = pki.GetDirectory() + "/missing.pem";
    ExpectUnusable(Start(missing, node.keyFile, pki.GetCaFile()), "SSL_OWN_CERTIFICATE_FILENAME", missing,
                   "does not exist");
}

TEST_F(TlsSettingsTest, MissingKey) {
    const std::string missing = pki.GetDirectory() + "/missing.key";
    ExpectUnusable(Start(node.certificateFile, missing, pki.GetCaFile()), "SSL_PRIVATE_KEY_FILENAME", missing,
                   "does not exist");
}

// A certificate file given as the key yields "no PEM private key".
TEST_F(TlsSettingsTest, KeyThatIsNoKey) {
    ExpectUnusable(Start(node.certificateFile, node.certificateFile, pki.GetCaFile()), "SSL_PRIVATE_KEY_FILENAME",
                   node.certificateFile, "no PEM private key");
}

// A key file given as the certificate yields "no PEM certificate".
TEST_F(TlsSettingsTest, CertificateThatIsNoCertificate) {
    ExpectUnusable(Start(node.keyFile, node.keyFile, pki.GetCaFile()), "SSL_OWN_CERTIFICATE_FILENAME", node.keyFile,
                   "no PEM certificate");
}

// The key comes from `other`, so it does not match node's certificate.
TEST_F(TlsSettingsTest, KeyOfAnotherCertificate) {
    ExpectUnusable(Start(node.certificateFile, other.keyFile, pki.GetCaFile()), "SSL_PRIVATE_KEY_FILENAME",
                   other.keyFile, "does not belong to the certificate");
}

// The locked key is encrypted with "s3cret". The right password leaves no error; a wrong one is
// reported under the key file and names SSL_PRIVATE_KEY_PASSWORD.
TEST_F(TlsSettingsTest, WrongKeyPassword) {
    const KaSecTest::TestPki::Node locked =
        pki.Issue(KaSecTest::TestPki::NodeSpec("tls-check-locked", KaSecTest::TestPki::Issuer::Ca, false, "s3cret"));
    EXPECT_TRUE(
        Start(locked.certificateFile, locked.keyFile, pki.GetCaFile(), "s3cret")->GetTlsSettingsErrors().IsEmpty());
    ExpectUnusable(Start(locked.certificateFile, locked.keyFile, pki.GetCaFile(), "wrong"), "SSL_PRIVATE_KEY_FILENAME",
                   locked.keyFile, "SSL_PRIVATE_KEY_PASSWORD");
}

// The pki directory given as the CA file yields "not a regular file".
TEST_F(TlsSettingsTest, DirectoryInsteadOfAFile) {
    ExpectUnusable(Start(node.certificateFile, node.keyFile, pki.GetDirectory()), "SSL_CA_CERTIFICATE_FILENAME",
                   pki.GetDirectory(), "not a regular file");
}

TEST_F(TlsSettingsTest, UnreadableKey) {
    // The owner's read right is taken away; root reads it all the same, so as root this runs in a child
    // without that right.
    if (KaNuvTest::RanWithoutFileRights()) return;
    // Mode 0200 leaves the owner write access only, so reading the key fails with "cannot be
    // read".
    ASSERT_EQ(::chmod(node.keyFile.c_str(), 0200), 0);
    ExpectUnusable(Start(node.certificateFile, node.keyFile, pki.GetCaFile()), "SSL_PRIVATE_KEY_FILENAME", node.keyFile,
                   "cannot be read");
}

TEST_F(TlsSettingsTest, KeyReadableByOthersIsAWarning) {
    // Mode 0644 lets others read the key. No error is kept, but a 973 warning is logged, naming
    // the file and the mode.
    ASSERT_EQ(::chmod(node.keyFile.c_str(), 0644), 0);
    HttpServer server = Start(node.certificateFile, node.keyFile, pki.GetCaFile());
    EXPECT_TRUE(server->GetTlsSettingsErrors().IsEmpty());
    EXPECT_EQ(log.Count(973), 1) << log.All();
    EXPECT_NE(log.All().find(node.keyFile), std::string::npos);
    EXPECT_NE(log.All().find("0644"), std::string::npos) << log.All();
    // Mode 0640 removes others' read but keeps group read. A second 973 is still expected, so
    // group read also warns.
    ASSERT_EQ(::chmod(node.keyFile.c_str(), 0640), 0);
    Start(node.certificateFile, node.keyFile, pki.GetCaFile());
    EXPECT_EQ(log.Count(973), 2) << log.All();
}

// A configuration update that names other files is looked at again; one that does not, not.
TEST_F(TlsSettingsTest, LookedAtAgainWhenAnUpdateChangesTheFiles) {
    // Only the key changes, to other's key, and the update returns 0 with one kept error and one
    // 972. Repeating the same configuration logs no new 972. Restoring node's key clears the kept
    // error.
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    configuration.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile.c_str());
    configuration.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", node.keyFile.c_str());
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
    HttpServer server(configuration, "t");
    EXPECT_TRUE(server->GetTlsSettingsErrors().IsEmpty());
    configuration.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", other.keyFile.c_str());
    EXPECT_EQ(server->ConfigUpdated(configuration, ""), 0);
    EXPECT_EQ(server->GetTlsSettingsErrors().GetCount(), 1);
    EXPECT_EQ(log.Count(972), 1) << log.All();
    EXPECT_EQ(server->ConfigUpdated(configuration, ""), 0);
    EXPECT_EQ(log.Count(972), 1) << log.All();
    configuration.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", node.keyFile.c_str());
    server->ConfigUpdated(configuration, "");
    EXPECT_TRUE(server->GetTlsSettingsErrors().IsEmpty());
}

// A null handle throws IllegalStateError_t with message 16, and what() names the operation that
// was called.
TEST_F(HttpServerTest, NullHandleNamesTheOperation) {
    HttpServer none;
    try {
        none.GetPort();
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 16);
        EXPECT_NE(std::string(e.what()).find("HttpServer::GetPort()"), std::string::npos);
    }
}

// Settings that enable reverse administration channels on a server not bound to the loopback name.
KaPaxConfig::Configuration_t OutboundSettings(const char* channels, const char* enable = "TRUE") {
    // Only these three settings are set; everything else takes its default.
    KaPaxConfig::Configuration_t c;
    c.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", enable);
    c.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
    c.SetAttrValue("RC_CHANNELS", channels);
    return c;
}

// Settings exist only when channels are enabled and the server is bound away from 127.0.0.1.
// Lowercase "true" also enables them. The list comes back with a trailing ";", so "pa:1" becomes
// "pa:1;".
TEST_F(HttpServerTest, ReverseChannelSettingsOnlyWhenTheServerOpensAdministrationChannels) {
    EXPECT_EQ(MakeServer()->GetRCConfigObject(), nullptr);
    // Bound to the loopback address: no channels to open.
    EXPECT_EQ(MakeServer({{"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"}})->GetRCConfigObject(), nullptr);
    HttpServer server = MakeServer(
        {{"ENABLE_REVERSE_ADMIN_CHANNELS", "true"}, {"SERVER_BIND_ADDR", "127.0.0.2"}, {"RC_CHANNELS", "pa:1"}});
    KaNuvRc::RCProxyConfiguration* settings = server->GetRCConfigObject();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->IsEnabled());
    EXPECT_EQ(settings->GetChannelList().Std(), "pa:1;");
    EXPECT_EQ(settings->GetOwnHost().ToStdString(), "127.0.0.2");
}

// RcProxyConfigUpdated returns true only when the settings change. Creating the object or
// repeating the same list returns false. Every disabling update returns true.
TEST_F(HttpServerTest, RcProxyConfigUpdatedCreatesThenUpdatesTheSettings) {
    HttpServer server = MakeServer();
    // Not enabling: nothing made.
    EXPECT_FALSE(server->RcProxyConfigUpdated(OutboundSettings("pa:1", "no")));
    EXPECT_EQ(server->GetRCConfigObject(), nullptr);
    // The first that enables them makes them (and reports no change).
    EXPECT_FALSE(server->RcProxyConfigUpdated(OutboundSettings("pa:1")));
    KaNuvRc::RCProxyConfiguration* settings = server->GetRCConfigObject();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->GetChannelList().Std(), "pa:1;");
    // Later ones update the same object.
    EXPECT_FALSE(server->RcProxyConfigUpdated(OutboundSettings("pa:1")));
    EXPECT_TRUE(server->RcProxyConfigUpdated(OutboundSettings("pb:2")));
    EXPECT_EQ(server->GetRCConfigObject(), settings);
    EXPECT_EQ(settings->GetChannelList().Std(), "pb:2;");
    // Disabling keeps the object and empties its list: a change every time.
    EXPECT_TRUE(server->RcProxyConfigUpdated(OutboundSettings("pb:2", "FALSE")));
    EXPECT_TRUE(server->RcProxyConfigUpdated(OutboundSettings("pb:2", "FALSE")));
    EXPECT_EQ(server->GetRCConfigObject(), settings);
    EXPECT_FALSE(settings->IsEnabled());
    EXPECT_EQ(settings->GetChannelList().Std(), ";");
}

}  // namespace
