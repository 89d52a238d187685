// The client's host-name check against real servers (openssl s_server): the host
// the session is made with against the certificate's names, with a configured CA
// file and with OpenSSL's default store pointed at the test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "KaPaxNet/Socket_t.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/OpensslServer.h"
#include "platform/KaSec/TestPki.h"
#include "support/CaseName.h"

namespace {

using KaSecTest::OpensslServer;
using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;

// CaFile passes the test CA through Options; SystemStore leaves Options empty and points OpenSSL's
// default store at the test CA through DefaultStoreScope.
enum class Trust { CaFile, SystemStore };

// One table row: the names written into the server certificate, the host the client asks for, the
// trust source, and whether the session must succeed.
struct HostCase {
    const char* name;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    const char* host;  // the host of the peer name; the port is the server's
    Trust trust;
    bool accepted;
};

// Lets gtest print a failing case by its name instead of a byte dump of the struct.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Points OpenSSL's default store at the test CA for one test, never at the machine's.
class DefaultStoreScope {
public:
    // Both old values are saved before anything is overwritten, so the destructor can restore them
    // exactly.
    explicit DefaultStoreScope(const TestPki& pki) {
        Save("SSL_CERT_FILE", file_);
        Save("SSL_CERT_DIR", dir_);
        setenv("SSL_CERT_FILE", pki.GetCaFile().c_str(), 1);
        setenv("SSL_CERT_DIR", pki.GetDirectory().c_str(), 1);
    }
    // A variable that was unset before the scope is unset again rather than left pointing at the
    // test CA.
    ~DefaultStoreScope() {
        Restore("SSL_CERT_FILE", file_);
        Restore("SSL_CERT_DIR", dir_);
    }
    // Not copyable, so the environment is restored exactly once.
    DefaultStoreScope(const DefaultStoreScope&) = delete;
    DefaultStoreScope& operator=(const DefaultStoreScope&) = delete;

private:
    // The slot stays null when the variable is unset, and that null tells Restore to unset it.
    static void Save(const char* name, std::unique_ptr<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = std::make_unique<std::string>(v);
    }
    static void Restore(const char* name, const std::unique_ptr<std::string>& slot) {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }
    std::unique_ptr<std::string> file_;
    std::unique_ptr<std::string> dir_;
};

class SslClientHostName : public ::testing::TestWithParam<HostCase> {
protected:
    // One PKI serves the whole suite. Each case issues its own node under a distinct common name,
    // "core-host-" plus the case name.
    static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
    static void TearDownTestSuite() { pki_.reset(); }
    void SetUp() override {
        // SetUpTestSuite has already built the PKI by now; only the server needs openssl.
        if (!OpensslServer::Available()) GTEST_SKIP() << "openssl missing";
    }
    static std::unique_ptr<TestPki> pki_;
};

std::unique_ptr<TestPki> SslClientHostName::pki_;

TEST_P(SslClientHostName, CertificateNamesDecide) {
    const HostCase& c = GetParam();
    TestPki::NodeSpec spec(std::string("core-host-") + c.name);
    spec.dnsNames = c.dnsNames;
    spec.ipAddresses = c.ipAddresses;
    TestPki::Node node = pki_->Issue(spec);
    OpensslServer server(node.certificateFile, node.keyFile, {"-www"});
    ASSERT_TRUE(server.IsRunning());

    // Declared outside the branch so the environment change lasts until the end of the test, past
    // the handshake.
    std::unique_ptr<DefaultStoreScope> store;
    Options options;
    if (c.trust == Trust::CaFile)
        options.SetTrustedCertificatesFilename(pki_->GetCaFile());
    else
        store = std::make_unique<DefaultStoreScope>(*pki_);
    // The TCP connection always goes to 127.0.0.1. c.host only goes into the peer name, so the
    // name check compares the certificate with that name, not with the address reached.
    KaPaxNet::Socket_t socket(KaPaxStr::String_t("127.0.0.1"), server.GetPort());
    socket.SetSoTimeout(10000);
    // For example, "localhost" and port 45000 give "localhost:45000".
    const std::string peerName = std::string(c.host) + ":" + std::to_string(server.GetPort());
    if (c.accepted) {
        KaSecSsl::SslClientConnection client(socket, KaPaxStr::String_t(peerName), options);
        EXPECT_EQ(client.GetPeerId().Std(), spec.commonName);
        client.Close();
    } else {
        // Any exception other than SecSslException escapes and fails the test, and one without
        // "mismatch" in its message fails the check below.
        try {
            KaSecSsl::SslClientConnection client(socket, KaPaxStr::String_t(peerName), options);
            ADD_FAILURE() << "accepted a certificate that does not name " << c.host;
        } catch (const KaSecSsl::SecSslException& e) {
            EXPECT_NE(std::string(e.what()).find("mismatch"), std::string::npos) << e.what();
        }
        // The socket is closed here because no client was left to close it.
        socket.Close();
    }
}

// With a CA file, a certificate with no names still passes; with the default store the same
// certificate is refused. An IP-only certificate does not satisfy a DNS host, a DNS name does not
// satisfy an IP host, and "local*.example" does not match "localhost.example".
const HostCase HostCases[] = {
    {"FileDnsNameMatches", {"localhost"}, {}, "localhost", Trust::CaFile, true},
    {"FileIpNameMatches", {"localhost"}, {"127.0.0.1"}, "127.0.0.1", Trust::CaFile, true},
    {"FileDnsNameOfAnotherHost", {"other.example"}, {}, "localhost", Trust::CaFile, false},
    {"FileIpNameOfAnotherHost", {}, {"10.9.9.9"}, "127.0.0.1", Trust::CaFile, false},
    {"FileOnlyIpNamesForADnsHost", {}, {"127.0.0.1"}, "localhost", Trust::CaFile, false},
    {"FileNoNamesPassesOnTheChain", {}, {}, "localhost", Trust::CaFile, true},
    {"FileBracketedIpv6Host", {"localhost"}, {}, "[::1]", Trust::CaFile, false},
    {"StoreDnsNameMatches", {"localhost"}, {}, "localhost", Trust::SystemStore, true},
    {"StoreIpNameMatches", {}, {"127.0.0.1"}, "127.0.0.1", Trust::SystemStore, true},
    {"StoreDnsNameOfAnotherHost", {"other.example"}, {}, "localhost", Trust::SystemStore, false},
    {"StoreNoNamesCoreIdOnly", {}, {}, "localhost", Trust::SystemStore, false},
    {"StoreDnsNameForAnIpHost", {"localhost"}, {}, "127.0.0.1", Trust::SystemStore, false},
    {"StoreNoPartialWildcard", {"local*.example"}, {}, "localhost.example", Trust::SystemStore, false},
};

// Each generated test is named from its index and its case name through CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, SslClientHostName, ::testing::ValuesIn(HostCases),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

// Unlike the suite, this test issues its node before checking for openssl.
TEST(SslClientConnection, SystemStoreWithoutAHostIsRefusedBeforeTheHandshake) {
    TestPki pki;
    TestPki::Node node = pki.Issue(TestPki::NodeSpec("core-nameless"));
    if (!OpensslServer::Available()) GTEST_SKIP() << "openssl missing";
    OpensslServer server(node.certificateFile, node.keyFile, {"-www"});
    ASSERT_TRUE(server.IsRunning());
    DefaultStoreScope store(pki);
    KaPaxNet::Socket_t socket(KaPaxStr::String_t("127.0.0.1"), server.GetPort());
    socket.SetSoTimeout(10000);
    // Default Options set no CA file, and the scope points the default store at this PKI; an empty
    // peer name must then throw SecSslException.
    EXPECT_THROW(KaSecSsl::SslClientConnection(socket, KaPaxStr::String_t(""), Options()), KaSecSsl::SecSslException);
    socket.Close();
}

}  // namespace
