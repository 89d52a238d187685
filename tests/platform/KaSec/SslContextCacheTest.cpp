// Contexts are built once per setting and shared; a replaced certificate file (a
// renewal) or a changed setting gives a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <filesystem>
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SslContextCache.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecSsl::SslContextCache;
using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;
using Level = KaSecSsl::SslConnection::EncryptionLevel;

class SslContextCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        SslContextCache::Clear();
        pki_ = std::make_unique<TestPki>();
        node_ = pki_->Issue("core-cache-a");
    }
    Options ServerOptions() const {
        Options o;
        o.SetOwnCertificate(node_.certificateFile, node_.keyFile, "").SetTrustedCertificatesFilename(pki_->GetCaFile());
        return o;
    }
    static void WaitPastTheFileCheck() {
        std::this_thread::sleep_for(std::chrono::milliseconds(SslContextCache::FileCheckIntervalMs + 100));
    }
    std::unique_ptr<TestPki> pki_;
    TestPki::Node node_;
};

TEST_F(SslContextCacheTest, EqualSettingsShareOneContext) {
    auto first = SslContextCache::Get(true, ServerOptions());
    auto second = SslContextCache::Get(true, ServerOptions());
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->ownId.Std(), "core-cache-a");
    WaitPastTheFileCheck();
    EXPECT_EQ(SslContextCache::Get(true, ServerOptions()).get(), first.get()) << "unchanged files, same context";
}

TEST_F(SslContextCacheTest, EveryConnectionOfOneSettingUsesTheSameContext) {
    auto context = SslContextCache::Get(true, ServerOptions());
    for (int i = 0; i < 3; ++i) {
        auto pair = KaSecTest::MakeTcpPair();
        Options client;
        client.SetTrustedCertificatesFilename(pki_->GetCaFile());
        KaSecTest::HandshakeResult r = KaSecTest::RunHandshake(pair, client, ServerOptions());
        ASSERT_TRUE(r.server && r.client) << KaSecTest::ErrorText(r.serverError) << KaSecTest::ErrorText(r.clientError);
        EXPECT_EQ(r.client->GetPeerId().Std(), "core-cache-a");
        // The connection holds the cached context, which no connection frees.
        EXPECT_EQ(SslContextCache::Get(true, ServerOptions()).get(), context.get());
    }
    EXPECT_EQ(context.use_count(), 2) << "held by this test and by the cache only";
}

// A TLS 1.3 ticket names a session that the server's cache keeps (one per full handshake), so
// that making the ticket neither encodes the session nor decodes the client's certificate again;
// and the context's own chain is built once, without the root the client trusts.
TEST_F(SslContextCacheTest, TicketsNameSessionsOfTheServerCacheAndTheChainIsBuiltOnce) {
    auto context = SslContextCache::Get(true, ServerOptions());
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(context->ctx.get(), &chain), 1);
    ASSERT_NE(chain, nullptr) << "left to OpenSSL to build on every handshake";
    EXPECT_EQ(sk_X509_num(chain), 0) << "the CA above the certificate is the root: not sent";
    TestPki::Node client = pki_->Issue("core-cache-client");
    for (int i = 0; i < 3; ++i) {
        auto pair = KaSecTest::MakeTcpPair();
        Options clientOptions;
        clientOptions.SetOwnCertificate(client.certificateFile, client.keyFile, "")
            .SetTrustedCertificatesFilename(pki_->GetCaFile());
        Options serverOptions = ServerOptions();
        serverOptions.SetClientVerificationMode(KaSecSsl::SslConnection::ClientVerificationMode::RequireCertificate);
        KaSecTest::HandshakeResult r = KaSecTest::RunHandshake(pair, clientOptions, serverOptions);
        ASSERT_TRUE(r.server && r.client) << KaSecTest::ErrorText(r.serverError) << KaSecTest::ErrorText(r.clientError);
        EXPECT_EQ(r.server->GetProtocolVersion().Std(), "TLSv1.3");
        EXPECT_EQ(r.server->GetPeerId().Std(), "core-cache-client");
        auto required = SslContextCache::Get(true, serverOptions);
        // The ticket goes out with the server's first bytes.
        r.server->GetOutputStream().Write("s", 1);
        r.server->GetOutputStream().Flush();
        EXPECT_EQ(KaSecTest::ReadExactly(r.client->GetInputStream(), 1), "s");
        // Ended with closing alerts: a session whose connection broke off would leave the cache.
        r.client->Close();
        r.server->Close();
        EXPECT_EQ(SSL_CTX_sess_number(required->ctx.get()), i + 1);
    }
}

// A TLS 1.3 server queues its ticket with the first bytes it writes: a client that leaves
// right after the handshake (a probe, a handshake-only load) costs no ticket, no cached
// session and no send into a connection the client may have closed; the first answer
// carries the ticket, ahead of its bytes, in the same send.
TEST_F(SslContextCacheTest, TheTicketGoesOutWithTheServersFirstWrite) {
    auto pair = KaSecTest::MakeTcpPair();
    Options client;
    client.SetTrustedCertificatesFilename(pki_->GetCaFile());
    KaSecTest::HandshakeResult r = KaSecTest::RunHandshake(pair, client, ServerOptions());
    ASSERT_TRUE(r.server && r.client) << KaSecTest::ErrorText(r.serverError) << KaSecTest::ErrorText(r.clientError);
    ASSERT_EQ(r.server->GetProtocolVersion().Std(), "TLSv1.3");
    auto context = SslContextCache::Get(true, ServerOptions());
    EXPECT_EQ(SSL_CTX_sess_number(context->ctx.get()), 0) << "a ticket was made at the end of the handshake";
    r.server->GetOutputStream().Write("answer", 6);
    r.server->GetOutputStream().Flush();
    EXPECT_EQ(KaSecTest::ReadExactly(r.client->GetInputStream(), 6), "answer");
    EXPECT_EQ(SSL_CTX_sess_number(context->ctx.get()), 1);
    r.server->GetOutputStream().Write("more", 4);
    r.server->GetOutputStream().Flush();
    EXPECT_EQ(KaSecTest::ReadExactly(r.client->GetInputStream(), 4), "more");
    EXPECT_EQ(SSL_CTX_sess_number(context->ctx.get()), 1) << "one ticket per connection";
    r.client->Close();
    r.server->Close();
}

struct SettingChange {
    const char* name;
    void (*change)(Options&);
};

void PrintTo(const SettingChange& c, std::ostream* os) { *os << c.name; }

class SslContextCacheChange : public SslContextCacheTest, public ::testing::WithParamInterface<SettingChange> {};

TEST_P(SslContextCacheChange, GivesAnotherContext) {
    auto before = SslContextCache::Get(true, ServerOptions());
    Options changed = ServerOptions();
    GetParam().change(changed);
    auto after = SslContextCache::Get(true, changed);
    EXPECT_NE(after.get(), before.get());
}

const SettingChange SettingChanges[] = {
    {"Level", [](Options& o) { o.SetEncryptionLevel(Level::Best); }},
    {"VerificationMode", [](Options& o) { o.SetClientVerificationMode(2); }},
    {"TrustedFile", [](Options& o) { o.SetTrustedCertificatesFilename(o.GetCertificateFilename()); }},
    {"KeyPassword",
     [](Options& o) { o.SetOwnCertificate(o.GetCertificateFilename(), o.GetKeyFilename(), "another password"); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SslContextCacheChange, ::testing::ValuesIn(SettingChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SslContextCacheTest, ARenewedCertificateIsUsedWithinTheCheckInterval) {
    auto before = SslContextCache::Get(true, ServerOptions());
    EXPECT_EQ(before->ownId.Std(), "core-cache-a");
    // Renewal: new files written beside the old ones and renamed over them.
    TestPki::Node renewed = pki_->Issue("core-cache-b");
    ASSERT_EQ(std::rename(renewed.certificateFile.c_str(), node_.certificateFile.c_str()), 0);
    ASSERT_EQ(std::rename(renewed.keyFile.c_str(), node_.keyFile.c_str()), 0);
    WaitPastTheFileCheck();
    auto after = SslContextCache::Get(true, ServerOptions());
    EXPECT_NE(after.get(), before.get());
    EXPECT_EQ(after->ownId.Std(), "core-cache-b");
}

TEST_F(SslContextCacheTest, AFailedBuildIsNotCached) {
    Options o = ServerOptions();
    o.SetOwnCertificate(node_.certificateFile, pki_->GetDirectory() + "/missing.key", "");
    EXPECT_THROW(SslContextCache::Get(true, o), KaSecSsl::SecSslException);
    EXPECT_THROW(SslContextCache::Get(true, o), KaSecSsl::SecSslException);
}

// A server without own files takes them from its resource group's key store; the
// store is read again at the file check, so a change of its files is followed.
TEST_F(SslContextCacheTest, AServerOnAKeyStoreFollowsItsFiles) {
    std::string root = (std::filesystem::temp_directory_path() / "kasec-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    KaPaxRuntime::Dir_t::SetRoot(root.c_str());
    auto configure = [](const TestPki::Node& node) {
        KaPaxConfig::ConfigUpdate_t update("kasec-cache");
        update.SetAttr("nuv.http", "SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile.c_str());
        update.SetAttr("nuv.http", "SSL_PRIVATE_KEY_FILENAME", node.keyFile.c_str());
        update.Apply(true);
    };
    configure(node_);
    Options o;
    o.SetKaResourceGroup("kasec-cache");
    auto first = SslContextCache::Get(true, o);
    EXPECT_EQ(first->ownId.Std(), "core-cache-a");
    EXPECT_EQ(SslContextCache::Get(true, o).get(), first.get());

    configure(pki_->Issue("core-cache-store-b"));
    WaitPastTheFileCheck();
    auto second = SslContextCache::Get(true, o);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->ownId.Std(), "core-cache-store-b");

    KaPaxRuntime::Dir_t::SetRoot(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
