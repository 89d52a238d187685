/*
 * Tests of how HttpClient reaches an origin through an HTTP proxy, and of two behaviours of the
 * nuvget example program. The proxy behaviours covered are parsing the proxy text, tunnelling with
 * CONNECT, answering Basic and Digest 407 challenges, turning refusals and timeouts into
 * exceptions with catalog numbers, and letting an application chooser pick the proxy. Each fixture
 * test starts HttpTestPeer servers whose scripts run once per connection with that connection's
 * index, the first being 0. A test then points PROXY at a peer, builds a client with MakeClient
 * and calls Get. Scripts push the request heads they read into the fixture's `heads` under
 * `mutex`, and the test body takes the same lock before checking them. Digest answers are checked
 * by recomputing the response with the Md5 and DigestPart helpers.
 */
#include <gtest/gtest.h>
#include <strings.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/DefaultClientCredentials.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/HttpProxyInformation.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/ProxyTimeOutExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/NuvgetRun.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpClientConnection;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

// The value of the field `name` (any case) in a request head; "" when absent.
std::string FieldOf(const std::string& head, const std::string& name) {
    // The search starts at the first CRLF, so the request line is never taken for a field. Each
    // turn looks at the line after a CRLF. For "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n": at=14, the
    // colon is at 20, 20-16=4 matches "Host", begin=22, and the result is "a:1". At the final
    // blank line no colon follows, so the loop breaks.
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        size_t colon = head.find(':', at + 2);
        if (colon == std::string::npos) break;
        // The exact length check keeps "Host" from matching a longer field such as "Hostname", and
        // strncasecmp makes the match ignore case.
        if (colon - (at + 2) == name.size() && strncasecmp(head.c_str() + at + 2, name.c_str(), name.size()) == 0) {
            // Only leading spaces are skipped; the value runs to the end of its line untrimmed.
            size_t begin = head.find_first_not_of(' ', colon + 1);
            return head.substr(begin, head.find("\r\n", begin) - begin);
        }
    }
    return std::string();
}

// With no CRLF, find gives npos and the whole head is returned.
std::string RequestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Gives the digest text MD5Encode produces, so expected Digest responses are built the same way
// the client builds them.
std::string Md5(const std::string& text) { return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString(); }

// The quoted or bare value of `key` in a Digest answer.
std::string DigestPart(const std::string& value, const std::string& key) {
    // The key must follow a space or a comma, so " nc=" is not found inside "cnonce=". The first
    // parameter is found through the space after "Digest".
    size_t at = value.find(" " + key + "=");
    if (at == std::string::npos) at = value.find("," + key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    if (value[at] == '"') return value.substr(at + 1, value.find('"', at + 1) - at - 1);
    // A bare value ends at the next comma or space, or at the end of the text when neither
    // follows.
    return value.substr(at, value.find_first_of(", ", at) - at);
}

// A proxy's acceptance of CONNECT: no body, so tunnelled bytes follow the blank line at once.
const std::string Established = "HTTP/1.1 200 Connection established\r\n\r\n";

// The Content-Length lets the client read the body to its end. The same body text is what the
// caller receives when a 407 comes from inside the tunnel.
std::string ProxyChallenge(const std::string& challenge) {
    const std::string body = "authenticate first";
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A proxy that answers every CONNECT with a 407 carrying `challenge`.
HttpTestPeer::Script Challenging(const std::string& challenge) {
    // Reads one head per connection and answers it once. An empty head, the client gone, gets no
    // answer.
    return [challenge](Socket_t& s, int) {
        if (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, ProxyChallenge(challenge));
    };
}

// Proxy chooser handed to HttpClient. Each GetProxy call is counted first, then, by mode, it
// throws, returns empty text or returns the fixed proxy text.
class ChoosingProxy : public KaNuvHttp::HttpProxyInformation {
public:
    enum class Mode { Throw, Empty, Fixed };
    ChoosingProxy(Mode mode, std::string proxy = "") : mode_(mode), proxy_(std::move(proxy)) {}
    KaPaxArray::CharArray_t GetProxy(const char*) const override {
        ++calls;
        if (mode_ == Mode::Throw) throw std::runtime_error("no answer");
        return KaPaxArray::CharArray_t(mode_ == Mode::Empty ? std::string() : proxy_);
    }
    // Mutable so the const GetProxy can count. Tests read it to prove the chooser was consulted.
    mutable std::atomic<int> calls{0};

private:
    Mode mode_;
    std::string proxy_;
};

class HttpClientConnectionTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        KaNuvHttpTest::ClientFixture::SetUp();
        // Names that resolve but are not loopback, which is never proxied.
        resolver->AddHost("far.lab", "10.9.9.9");
    }
    // Points the configuration's PROXY at the loopback peer; tests call it before MakeClient.
    void UseProxy(const HttpTestPeer& proxy) {
        configuration.SetAttrValue("PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    }
    // Stores credentials for `user` under `realm` for the given scheme. A realm or scheme that
    // does not fit the challenge leaves the client without an answer, as the message-44 tests
    // show.
    void AddProxyUser(const char* user, const char* password, const char* realm,
                      KaNuvHttp::HttpCredentials::E schemes) {
        credentials.SetUserCredentials(user, realm, schemes,
                                       credentials.CreateCredentials(schemes, user, password, realm));
    }

    // A proxy that challenges the first connection with `challenge` and opens the
    // tunnel on the others; the heads it reads go to `heads`.
    HttpTestPeer::Script ChallengeFirst(const std::string& challenge) {
        // The head is recorded before branching, so heads[0] is the unauthenticated CONNECT and
        // heads[1] the retried one. The tunnelled GET is not recorded.
        return [this, challenge](Socket_t& s, int connection) {
            std::string head = HttpTestPeer::ReadHead(s);
            {
                std::lock_guard<std::mutex> lock(mutex);
                heads.push_back(head);
            }
            // Only connection 0 is challenged, so the client's retry must come on a new connection
            // to get through.
            if (connection == 0) {
                HttpTestPeer::Send(s, ProxyChallenge(challenge));
                return;
            }
            HttpTestPeer::Send(s, Established);
            if (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("through"));
        };
    }

    // The catalog number carried by the `E` that a GET of `url` ends with; -1 when it ends otherwise.
    template <class E>
    static int FailureOf(const HttpClient& client, const std::string& url) {
        // Any exception other than E leaves this function and fails the test as an unexpected
        // exception.
        try {
            Get(client, url);
            // ADD_FAILURE does not stop the test, so the caller's check on the -1 result also
            // reports.
            ADD_FAILURE() << "no refusal";
        } catch (const E& e) {
            return KaNuvTest::MessageNumber(e);
        }
        return -1;
    }

    // Fixture member so it outlives every client that is given it as proxy credentials provider.
    KaNuvHttp::DefaultClientCredentials credentials;
    // Guards `heads`, which the peer scripts write and the test body reads.
    std::mutex mutex;
    std::vector<std::string> heads;
};

TEST(HttpClientConnectionProxyPortTest, ThePortFollowsTheLastColon) {
    // The port is the text after the last colon. "[::1]:3128" therefore gives 3128 despite the
    // colons inside the brackets, and an empty port after the colon gives 0.
    EXPECT_EQ(HttpClientConnection::GetProxyPort(KaPaxArray::CharArray_t("proxy:8080")), 8080);
    EXPECT_EQ(HttpClientConnection::GetProxyPort(KaPaxArray::CharArray_t("proxy:")), 0);
    EXPECT_EQ(HttpClientConnection::GetProxyPort(KaPaxArray::CharArray_t("[::1]:3128")), 3128);
    // No colon, an empty host and empty text are each refused with catalog message 48.
    for (const char* bad : {"proxy", ":8080", ""}) {
        try {
            HttpClientConnection::GetProxyPort(KaPaxArray::CharArray_t(bad));
            ADD_FAILURE() << "no refusal of '" << bad << "'";
        } catch (const KaPaxNet::MalformedURIException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 48) << bad;
        }
    }
}

TEST_F(HttpClientConnectionTest, AProxyTextThatCannotBeReadIsRefusedAndNeverGoneRound) {
    HttpTestPeer origin([](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("direct"));
    });
    // A name that is neither "localhost" nor 127.0.0.1, so that the proxy applies to it.
    resolver->AddHost("origin.lab", "127.0.0.1");
    const std::string url = "http://origin.lab:" + std::to_string(origin.Port()) + "/";
    const std::string port = std::to_string(origin.Port());
    // Unbracketed IPv6, junk after the port, an empty port, a missing colon after the brackets,
    // port 99999, empty brackets, and brackets around a name. "proxy.lab:" is refused here
    // although GetProxyPort alone reads it as port 0.
    for (const std::string& text : {"::1:" + port, "proxy.lab:" + port + "x", std::string("proxy.lab:"), "[::1]" + port,
                                    std::string("proxy.lab:99999"), "[]:" + port, "[proxy.lab]:" + port}) {
        SCOPED_TRACE(text);
        configuration.SetAttrValue("PROXY", text.c_str());
        HttpClient client = MakeClient();
        EXPECT_EQ(FailureOf<KaPaxNet::MalformedURIException_t>(client, url), 48);
        // The same text from the application's chooser.
        ChoosingProxy chooser(ChoosingProxy::Mode::Fixed, text);
        // PROXY is cleared so the chooser is the only source of the proxy text.
        configuration.SetAttrValue("PROXY", "");
        HttpClient chosen = MakeClient();
        chosen.SetHttpProxyInformationProvider(&chooser);
        EXPECT_EQ(FailureOf<KaPaxNet::MalformedURIException_t>(chosen, url), 48);
        // Detaches the chooser, a local of this iteration, from the client before both go.
        chosen.SetHttpProxyInformationProvider(nullptr);
    }
    EXPECT_EQ(origin.Connections(), 0);
}

TEST_F(HttpClientConnectionTest, ASecureProxyThatAnswersInPlainHttpIsNamedAtOnce) {
    HttpTestPeer proxy([](Socket_t& s, int) {
        char byte = 0;
        // The first bytes of the client's TLS hello, answered the way a plain proxy does.
        if (s.GetInputStream().Read(&byte, 1) != 1) return;
        HttpTestPeer::Send(s, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
        // The connection stays open until the client goes.
        try {
            // Reads until the client closes, so the client cannot fail early on end of stream; a
            // fast failure must come from recognising the plain answer.
            for (char rest[256]; s.GetInputStream().Read(rest, sizeof rest) >= 0;) {
            }
        } catch (...) {
        }
    });
    UseProxy(proxy);
    // Makes the client speak TLS to the proxy itself.
    configuration.SetAttrValue("SECURE_PROXY_COMM", "SSL");
    HttpClient client = MakeClient();
    const auto start = std::chrono::steady_clock::now();
    try {
        Get(client, "http://far.lab:81/");
        FAIL() << "a plain proxy was taken for a TLS one";
    } catch (const KaPaxMsg::Exception_t& e) {
        const std::string text = e.GetMessageList().Format().Std();
        EXPECT_STREQ(e.GetClassName(), "SecSslException") << text;
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 956) << text;
        // The message must name the proxy's address so the user can see which proxy is
        // misconfigured.
        EXPECT_NE(text.find("127.0.0.1:" + std::to_string(proxy.Port())), std::string::npos) << text;
    }
    // Well below what waiting for a read timeout would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(HttpClientConnectionTest, PlainHttpIsTunnelledAndTheTunnelIsKeptForTheNextRequest) {
    HttpTestPeer proxy([this](Socket_t& s, int) {
        std::string head = HttpTestPeer::ReadHead(s);
        {
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(head);
        }
        HttpTestPeer::Send(s, Established);
        // `i` numbers the requests in this tunnel, so each body shows which request it answered.
        for (int i = 0; !(head = HttpTestPeer::ReadHead(s)).empty(); ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                heads.push_back(head);
            }
            HttpTestPeer::Send(s, HttpTestPeer::Ok("tunnelled " + std::to_string(i)));
        }
    });
    UseProxy(proxy);
    HttpClient client = MakeClient();
    EXPECT_EQ(Get(client, "http://far.lab:81/a"), "tunnelled 0");
    EXPECT_EQ(Get(client, "http://far.lab:81/b"), "tunnelled 1");
    // One connection for two requests proves the tunnel was kept and reused.
    EXPECT_EQ(proxy.Connections(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heads.size(), 3u);
    // CONNECT carries the target in authority form, host:port, and Host repeats it.
    EXPECT_EQ(RequestLine(heads[0]), "CONNECT far.lab:81 HTTP/1.1");
    EXPECT_EQ(FieldOf(heads[0], "Host"), "far.lab:81");
    EXPECT_EQ(RequestLine(heads[1]), "GET /a HTTP/1.1");
    EXPECT_EQ(RequestLine(heads[2]), "GET /b HTTP/1.1");
}

TEST_F(HttpClientConnectionTest, BasicChallengeIsAnsweredOnANewConnection) {
    HttpTestPeer proxy(ChallengeFirst("Basic realm=\"lab proxy\""));
    UseProxy(proxy);
    AddProxyUser("ann", "s3cret", "lab proxy", KaNuvHttp::HttpCredentials::Basic);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    EXPECT_EQ(Get(client, "http://far.lab:81/"), "through");
    // The challenged first connection plus the authenticated one.
    EXPECT_EQ(proxy.Connections(), 2);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(FieldOf(heads[0], "Proxy-Authorization"), "");
    // Basic credentials are Base64 of "user:password".
    EXPECT_EQ(FieldOf(heads[1], "Proxy-Authorization"),
              "Basic " + KaNuvHttp::Encode::Base64Encode("ann:s3cret").ToStdString());
}

TEST_F(HttpClientConnectionTest, DigestChallengeIsAnsweredWithAVerifiableAnswer) {
    const std::string nonce = "n0nce-4711";
    HttpTestPeer proxy(
        ChallengeFirst("Digest realm=\"lab\", qop=\"auth,auth-int\", nonce=\"" + nonce + "\", opaque=\"op4\""));
    UseProxy(proxy);
    AddProxyUser("bob", "pa55", "lab", KaNuvHttp::HttpCredentials::Digest);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    EXPECT_EQ(Get(client, "http://far.lab:81/"), "through");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heads.size(), 2u);
    const std::string answer = FieldOf(heads[1], "Proxy-Authorization");
    ASSERT_EQ(answer.rfind("Digest ", 0), 0u) << answer;
    EXPECT_EQ(DigestPart(answer, "username"), "bob");
    // For CONNECT the Digest uri is the authority form target, not a path.
    EXPECT_EQ(DigestPart(answer, "uri"), "far.lab:81");
    EXPECT_EQ(DigestPart(answer, "qop"), "auth");
    EXPECT_EQ(DigestPart(answer, "opaque"), "op4");
    const std::string cnonce = DigestPart(answer, "cnonce");
    EXPECT_FALSE(cnonce.empty());
    // Digest with qop auth: MD5 of HA1:nonce:nc:cnonce:auth:HA2, where HA1 is
    // MD5(user:realm:password) and HA2 is MD5(method:uri). nc and cnonce are taken from the answer
    // itself, so their format is not fixed by the test.
    const std::string expected = Md5(Md5("bob:lab:pa55") + ":" + nonce + ":" + DigestPart(answer, "nc") + ":" + cnonce +
                                     ":auth:" + Md5("CONNECT:far.lab:81"));
    EXPECT_EQ(DigestPart(answer, "response"), expected);
}

TEST_F(HttpClientConnectionTest, AWrongPasswordEndsWithMessage43AfterTwoAuthenticatedAttempts) {
    HttpTestPeer proxy(Challenging("Basic realm=\"lab\""));
    UseProxy(proxy);
    AddProxyUser("ann", "wrong", "lab", KaNuvHttp::HttpCredentials::Basic);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    EXPECT_EQ(FailureOf<KaNuvHttp::AuthorizationException>(client, "http://far.lab:81/"), 43);
    // One unauthenticated connection and two authenticated attempts, then message 43.
    EXPECT_EQ(proxy.Connections(), 3);
}

TEST_F(HttpClientConnectionTest, AChallengeWithoutProviderGivesMessage43AndAnUnknownRealm44) {
    HttpTestPeer proxy(Challenging("Digest realm=\"lab\", nonce=\"x\""));
    UseProxy(proxy);
    {
        // The first client lives in its own scope and is gone before the second is made.
        HttpClient client = MakeClient();
        EXPECT_EQ(FailureOf<KaNuvHttp::AuthorizationException>(client, "http://far.lab:81/"), 43);
    }
    AddProxyUser("ann", "pw", "lab", KaNuvHttp::HttpCredentials::Basic);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    // The stored credentials are for Basic while the challenge is Digest, so no answer fits:
    // message 44.
    EXPECT_EQ(FailureOf<KaNuvHttp::AuthorizationException>(client, "http://far.lab:81/"), 44);
}

// A proxy's Digest challenge with another algorithm than MD5 is refused naming it, and no answer
// goes out to it.
TEST_F(HttpClientConnectionTest, AProxyDigestWithAnotherAlgorithmIsRefusedWithMessage1115) {
    HttpTestPeer proxy(Challenging("Digest realm=\"lab\", nonce=\"x\", qop=\"auth\", algorithm=SHA-256"));
    UseProxy(proxy);
    AddProxyUser("ann", "pw", "lab", KaNuvHttp::HttpCredentials::Digest);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    EXPECT_EQ(FailureOf<KaNuvHttp::AuthorizationException>(client, "http://far.lab:81/"), 1115);
    // One connection: the challenge is refused without a retry.
    EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(HttpClientConnectionTest, RefusalsOfTheProxyGiveTheirMessages) {
    // Atomic because the peer script reads it on each head while the test body changes it between
    // Gets.
    std::atomic<int> answer{0};
    const std::vector<std::string> answers = {
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 403 Forbidden by rule\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 3\r\n\r\nabc",
    };
    HttpTestPeer proxy([&](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, answers[answer.load()]);
    });
    UseProxy(proxy);
    HttpClient client = MakeClient();
    // A 503 with no broker ports configured gives ConnectException 46; compare the broker-port
    // test, which gives 45.
    EXPECT_EQ(FailureOf<KaPaxNet::ConnectException_t>(client, "http://far.lab:81/"), 46);
    answer = 1;
    try {
        Get(client, "http://far.lab:81/");
        FAIL() << "no refusal";
    } catch (const KaNuvHttp::HttpException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 47);
        // The proxy's reason phrase is carried into the message.
        EXPECT_NE(e.GetMessageList().Format().Std().find("Forbidden by rule"), std::string::npos);
    }
    // A proxy answering 412 for ever gets a bounded number of new CONNECTs.
    answer = 2;
    const int before = proxy.Connections();
    EXPECT_EQ(FailureOf<KaNuvHttp::HttpException>(client, "http://far.lab:81/"), 47);
    // The whole Get uses exactly one new connection, so any repeated CONNECT after the 412 goes
    // over that same connection.
    EXPECT_EQ(proxy.Connections(), before + 1);
}

// A 412 whose body never ends is not read for ever before the CONNECT is asked again: past the
// bounds of reading a body away it is the proxy's refusal.
TEST_F(HttpClientConnectionTest, APreconditionAnswerWithoutEndIsTheProxysRefusal) {
    // Stops the trickle once the client has failed, so the peer's script ends.
    std::atomic<bool> done{false};
    HttpTestPeer proxy([&done](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 412 Precondition Failed\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk size 10 in hexadecimal is 16, the length of the data that follows it.
        const std::string piece = "10\r\n0123456789abcdef\r\n";
        // A trickle: the bound of time ends the reading, not the bound of bytes. It goes on
        // for 20 s at most, far past the read-away's time.
        for (int i = 0; i < 1000 && !done; ++i) {
            HttpTestPeer::Send(s, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    UseProxy(proxy);
    HttpClient client = MakeClient();
    const auto start = std::chrono::steady_clock::now();
    // Ends with 47 as the plain refusal does, within the read-away time plus 4 s, far below the 20
    // s the trickle could last.
    EXPECT_EQ(FailureOf<KaNuvHttp::HttpException>(client, "http://far.lab:81/"), 47);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(KaNuvHttp::HttpInputResponseImpl::ReadAwayMs + 4000));
    done = true;
    // No new connection was opened for a second CONNECT.
    EXPECT_EQ(proxy.Connections(), 1);
}

TEST_F(HttpClientConnectionTest, ServiceUnavailableForTheBrokerPortGivesMessage45) {
    HttpTestPeer proxy([](Socket_t& s, int) {
        if (!HttpTestPeer::ReadHead(s).empty())
            HttpTestPeer::Send(s, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    UseProxy(proxy);
    KaPaxConfig::ConfigUpdate_t update;
    // With far.lab:81 listed as a broker port, the same 503 becomes NUVCBUnavailableException 45
    // instead of 46.
    update.SetAttr("nuv.cb.ports", "PORTS", "far.lab:81");
    update.Apply(false);
    HttpClient client = MakeClient();
    EXPECT_EQ(FailureOf<KaNuvHttp::NUVCBUnavailableException>(client, "http://far.lab:81/"), 45);
    // Removes the port list again so later tests see the default configuration.
    KaPaxConfig::ConfigUpdate_t undo;
    undo.RemoveAttr("nuv.cb.ports", "PORTS");
    undo.Apply(false);
}

TEST_F(HttpClientConnectionTest, AChallengeFromInsideTheTunnelIsTheOriginsAndReachesTheCaller) {
    HttpTestPeer proxy([this](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, Established);
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                heads.push_back(head);
            }
            // A 407 inside the established tunnel, answering the tunnelled GET.
            HttpTestPeer::Send(s, ProxyChallenge("Basic realm=\"lab\""));
        }
    });
    UseProxy(proxy);
    // Credentials exist for realm "lab", so only the rule under test keeps the client from
    // answering this 407.
    AddProxyUser("ann", "s3cret", "lab", KaNuvHttp::HttpCredentials::Basic);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    int status = 0;
    EXPECT_EQ(Get(client, "http://far.lab:81/", &status), "authenticate first");
    // The 407 reaches the caller as the origin's status and body. One head with no
    // Proxy-Authorization and one connection show that no retry was made.
    EXPECT_EQ(status, 407);
    EXPECT_EQ(proxy.Connections(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(FieldOf(heads[0], "Proxy-Authorization"), "");
}

TEST_F(HttpClientConnectionTest, ASilentProxyTimesOut) {
    // A short response timeout so the silent peer trips it quickly.
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "1");
    HttpTestPeer proxy([](Socket_t& s, int) {
        // Reads the CONNECT and never answers. The second read waits until the client closes, and
        // its error is swallowed.
        HttpTestPeer::ReadHead(s);
        try {
            HttpTestPeer::ReadHead(s);
        } catch (...) {
        }
    });
    UseProxy(proxy);
    HttpClient client = MakeClient();
    EXPECT_THROW(Get(client, "http://far.lab:81/"), KaNuvHttp::ProxyTimeOutExceptionAfterConnectionShutdownAndDelete);
}

TEST_F(HttpClientConnectionTest, TheChoosersAnswerDecidesAndAFailingChooserLeavesItToTheConfiguration) {
    HttpTestPeer origin([](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("direct"));
    });
    HttpTestPeer proxy([](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, Established);
        while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("proxied"));
    });
    // A name for loopback that the proxy still applies to, so direct and proxied paths can both
    // reach local peers.
    resolver->AddHost("near.lab", "127.0.0.1");
    UseProxy(proxy);
    const std::string url = "http://near.lab:" + std::to_string(origin.Port()) + "/";
    {
        // An empty answer means no proxy, even though PROXY is configured.
        ChoosingProxy none(ChoosingProxy::Mode::Empty);
        HttpClient client = MakeClient();
        client.SetHttpProxyInformationProvider(&none);
        EXPECT_EQ(Get(client, url), "direct");
        EXPECT_GE(none.calls.load(), 1);
    }
    {
        // A throwing chooser leaves the decision to the configuration's PROXY.
        ChoosingProxy failing(ChoosingProxy::Mode::Throw);
        HttpClient client = MakeClient();
        client.SetHttpProxyInformationProvider(&failing);
        EXPECT_EQ(Get(client, url), "proxied");
    }
    {
        ChoosingProxy chosen(ChoosingProxy::Mode::Fixed, "127.0.0.1:" + std::to_string(proxy.Port()));
        HttpClient client = MakeClient();
        client.SetHttpProxyInformationProvider(&chosen);
        EXPECT_EQ(Get(client, url), "proxied");
    }
}

// A proxy that checks Digest answers (qop auth) to its challenge as a proxy of another
// maker would, opens the tunnel for a correct one and then answers the tunnelled
// request itself.
HttpTestPeer::Script CheckingDigestProxy(const std::string& user, const std::string& password,
                                         std::atomic<int>& opened) {
    // Behaves like a strict proxy: a CONNECT without a correct Digest answer gets a fresh
    // challenge with the nonce "n-<connection index>". A verified one opens the tunnel and serves
    // one request.
    return [user, password, &opened](Socket_t& s, int connection) {
        const std::string head = HttpTestPeer::ReadHead(s);
        if (head.empty()) return;
        const std::string nonce = "n-" + std::to_string(connection);
        const std::string answer = FieldOf(head, "Proxy-Authorization");
        // Offset 8 skips "CONNECT " to the target, which ends at the next space.
        const std::string target = RequestLine(head).substr(8, RequestLine(head).find(' ', 8) - 8);
        const bool verified =
            answer.rfind("Digest ", 0) == 0 && DigestPart(answer, "username") == user &&
            DigestPart(answer, "uri") == target && DigestPart(answer, "qop") == "auth" &&
            DigestPart(answer, "response") == Md5(Md5(user + ":lab:" + password) + ":" + DigestPart(answer, "nonce") +
                                                  ":" + DigestPart(answer, "nc") + ":" + DigestPart(answer, "cnonce") +
                                                  ":auth:" + Md5("CONNECT:" + target));
        if (!verified) {
            HttpTestPeer::Send(s, ProxyChallenge("Digest realm=\"lab\", qop=\"auth\", nonce=\"" + nonce + "\""));
            return;
        }
        // Counts tunnels opened for verified answers only.
        ++opened;
        HttpTestPeer::Send(s, Established);
        if (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, HttpTestPeer::Ok("through"));
    };
}

TEST_F(HttpClientConnectionTest, NuvgetOpensATunnelThroughADigestProxyOnItsSecondAttempt) {
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    std::atomic<int> opened{0};
    HttpTestPeer proxy(CheckingDigestProxy("bob", "pa55", opened));
    // NUV_SERVER=false and digest proxy authentication are common to both runs; each run then
    // appends its own user and target.
    const std::vector<std::string> common{"--set",        "nuv.http:PROXY=127.0.0.1:" + std::to_string(proxy.Port()),
                                          "--set",        "nuv.http:NUV_SERVER=false",
                                          "--proxy-auth", "digest"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--proxy-user", "bob:pa55", "http://127.0.0.2:81/x"});
    KaNuvHttpTest::NuvgetResult run = KaNuvHttpTest::RunNuvget(args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "through");
    // The first connection is challenged, the second verified, and one tunnel is opened.
    EXPECT_EQ(proxy.Connections(), 2);
    EXPECT_EQ(opened.load(), 1);
    args = common;
    args.insert(args.end(), {"--proxy-user", "bob:wrong", "http://127.0.0.2:81/x"});
    run = KaNuvHttpTest::RunNuvget(args);
    // A wrong password makes nuvget exit with 2 and no further tunnel is opened.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find("authenicate with the HTTP Proxy server has been reached"), std::string::npos) << run.err;
    EXPECT_EQ(opened.load(), 1);
}

TEST_F(HttpClientConnectionTest, ADigestChallengeOfferingNoAuthQualityIsNotAnswered) {
    HttpTestPeer proxy(Challenging("Digest realm=\"lab\", qop=\"auth-int\", nonce=\"x\""));
    UseProxy(proxy);
    AddProxyUser("bob", "pa55", "lab", KaNuvHttp::HttpCredentials::Digest);
    HttpClient client = MakeClient();
    client.SetProxyCredentialsProvider(&credentials, 0);
    // With qop auth-int only, the client cannot answer: message 44, after a single connection.
    EXPECT_EQ(FailureOf<KaNuvHttp::AuthorizationException>(client, "http://far.lab:81/"), 44);
    EXPECT_EQ(proxy.Connections(), 1);
}

// nuvget -n: one response that is not 2xx among many makes the exit 1 whichever came last, names
// the count, and its body is the one -o keeps.
TEST(NuvgetCountTest, AnyResponseThatIsNot2xxFailsTheRunAndItsBodyIsKept) {
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    // One run of nuvget with four requests; `told` is null when no count message is expected.
    struct Case {
        int failing;  // the request (1-based) answered 500, 0 for none
        int exitStatus;
        const char* kept;
        const char* told;
    };
    for (const Case& c : {Case{0, 0, "ok 1", nullptr}, Case{1, 1, "refused 1", "1 of 4 responses were not 2xx"},
                          Case{2, 1, "refused 2", "1 of 4 responses were not 2xx"}}) {
        std::atomic<int> served{0};
        HttpTestPeer peer([&](Socket_t& s, int) {
            for (;;) {
                if (HttpTestPeer::ReadHead(s).empty()) return;
                // `n` is the 1-based number of the request across the run's connections.
                const int n = ++served;
                if (n == c.failing) {
                    const std::string body = "refused " + std::to_string(n);
                    HttpTestPeer::Send(s, "HTTP/1.1 500 Refused\r\nContent-Length: " + std::to_string(body.size()) +
                                              "\r\n\r\n" + body);
                } else {
                    HttpTestPeer::Send(s, HttpTestPeer::Ok("ok " + std::to_string(n)));
                }
            }
        });
        const KaNuvHttpTest::NuvgetResult run =
            KaNuvHttpTest::RunNuvget({"--set", "nuv.http:NUV_SERVER=false", "-n", "4", peer.Url("/x")});
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.failing << run.err;
        // Without a failure the kept output is "ok 1", the first body; with one, it is the failing
        // body, even when three 2xx responses came after it.
        EXPECT_EQ(run.out, c.kept) << c.failing;
        if (c.told) {
            EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
        }
        // A 500 does not stop the run; all four requests are made.
        EXPECT_EQ(served.load(), 4);
    }
}

// A server that sends a body without end: nuvget keeps at most its bound of it and ends the run with
// exit 2 and the reason, instead of holding more and more memory.
TEST(NuvgetCountTest, ABodyWithoutEndEndsTheRunAtTheKeptBodysBound) {
    if (!KaNuvHttpTest::HaveNuvget()) GTEST_SKIP() << "the examples are not built";
    constexpr int KeptMib = 24;
    std::atomic<bool> stop{false};
    std::atomic<long long> chunksSent{0};
    HttpTestPeer peer([&](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        // Hexadecimal chunk size 100000 is 0x100000 bytes, one MiB of data per chunk.
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'e') + "\r\n";
        // nuvget may take nothing for a long while on a busy machine (growing a body of hundreds of
        // MiB): the peer waits for it, and the run's bound on pauses ends a nuvget that stopped.
        s.SetWriteTimeout(300000);
        try {
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // Twice the bound at most, so that the peer ends even if nuvget read on.
            for (int i = 0; i < 2 * KeptMib && !stop.load(); ++i, ++chunksSent) HttpTestPeer::Send(s, chunk);
        } catch (const KaPaxMsg::Exception_t&) {
            // nuvget closed the connection: what the test waits for.
        }
    });
    // The bound lowered for the run (the default gibibyte is long work on a busy machine); the run is
    // waited for while nuvget takes more of the body.
    ::setenv("NUVGET_KEPT_BODY_MIB", std::to_string(KeptMib).c_str(), 1);
    // The lambda reports to RunNuvget how many chunks have been sent so far.
    const KaNuvHttpTest::NuvgetResult run = KaNuvHttpTest::RunNuvget(
        {"--set", "nuv.http:NUV_SERVER=false", peer.Url("/endless")}, [&] { return chunksSent.load(); });
    ::unsetenv("NUVGET_KEPT_BODY_MIB");
    // Ends the peer's loop if it is still writing.
    stop.store(true);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    // Nothing is written to the output when the bound is passed.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("nuvget: the answer's body is larger than the " + std::to_string(KeptMib) +
                           " MiB nuvget keeps to write"),
              std::string::npos)
        << run.err;
}

}  // namespace
