// The failures to reach a peer that most users meet first: refused, timed out, an unknown host, a
// local address that cannot be bound. Each reaches the caller as the platform's class with the
// platform's words, under a number of the library's catalog.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/client/ConnectFailure.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxNet/BindException_t.h"
#include "KaPaxNet/ConnectionRefusedException_t.h"
#include "KaPaxNet/ConnectionTimeoutException_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "support/MessageNumber.h"

using KaNuvHttp::ConnectFailure;
using KaPaxNet::Socket_t;

namespace {

// A loopback port that nothing listens on: bound, then let go.
int FreePort() {
    KaPaxNet::ServerSocket_t server(0, 1, KaPaxNet::InetAddress_t(KaPaxStr::String_t("127.0.0.1")));
    const int port = server.GetLocalPort();
    server.Close();
    return port;
}

// A listener whose queue is full: a further connect gets no answer, so only its time-out ends it.
struct FullQueue {
    KaPaxIo::FileDescriptor_t listener{::socket(AF_INET, SOCK_STREAM, 0)};
    KaPaxIo::FileDescriptor_t queued[4];
    int port = 0;
    FullQueue() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener.Get(), 0);
        socklen_t l = sizeof a;
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        // Non-blocking connects fill the queue without waiting for the ones the kernel drops.
        for (KaPaxIo::FileDescriptor_t& q : queued) {
            q = KaPaxIo::FileDescriptor_t(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(q.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
};

struct Case {
    const char* name;
    int number;
    std::function<void()> fail;  // throws the platform's failure
};

// Numbers the failure as the client does, checks that the class is the platform's and returns the
// exception's first message formatted with its number.
template <class E>
std::string NumberedText(const Case& c) {
    try {
        try {
            c.fail();
        } catch (KaPaxMsg::Exception_t& e) {
            ConnectFailure::Number(e);
            throw;
        }
    } catch (const E& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), c.number) << c.name;
        return e.GetMessageList().Get(0).Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).Std();
    } catch (const KaPaxMsg::Exception_t& e) {
        ADD_FAILURE() << c.name << ": another class: " << e.GetClassName() << " " << e.what();
    }
    return "";
}

}  // namespace

TEST(ConnectFailureTest, ThePlatformsFailuresKeepTheirClassAndWordsUnderANumber) {
    const int port = FreePort();
    const std::string refused = NumberedText<KaPaxNet::ConnectionRefusedException_t>(
        {"refused", 1260, [&] { Socket_t s(KaPaxStr::String_t("127.0.0.1"), port, 5000); }});
    EXPECT_EQ(refused, "nuv-1260: Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    const std::string unknown = NumberedText<KaPaxNet::UnknownHostException_t>(
        {"unknown host", 1264, [] { Socket_t s(KaPaxStr::String_t("no-such-host.invalid"), 80, 5000); }});
    EXPECT_EQ(unknown.rfind("nuv-1264: Unknown host 'no-such-host.invalid': ", 0), 0u) << unknown;

    KaPaxNet::ServerSocket_t taken(0, 1, KaPaxNet::InetAddress_t(KaPaxStr::String_t("127.0.0.1")));
    const std::string bind = NumberedText<KaPaxNet::BindException_t>(
        {"bind", 1263, [&] {
             Socket_t s(KaPaxStr::String_t("127.0.0.1"), port, KaPaxNet::InetAddress_t(KaPaxStr::String_t("127.0.0.1")),
                        taken.GetLocalPort(), 5000);
         }});
    EXPECT_EQ(bind.rfind(
                  "nuv-1263: Cannot bind to local address 127.0.0.1:" + std::to_string(taken.GetLocalPort()) + ": ", 0),
              0u)
        << bind;

    FullQueue full;
    const std::string timedOut = NumberedText<KaPaxNet::ConnectionTimeoutException_t>(
        {"time-out", 1262, [&] { Socket_t s(KaPaxStr::String_t("127.0.0.1"), full.port, 200); }});
    EXPECT_EQ(timedOut, "nuv-1262: Connect to 127.0.0.1:" + std::to_string(full.port) + " timed out after 200 ms");
}

TEST(ConnectFailureTest, OtherMessagesStayAsTheyAre) {
    KaPaxMsg::Exception_t e(KaPaxMsg::MessageList_t(KaPaxMsg::Error_t("Socket is closed")));
    e.AddMessage(KaPaxMsg::CreateError_t("Cannot connect to %1: %2") << "h:1");
    ConnectFailure::Number(e);
    ASSERT_EQ(e.GetMessageList().GetCount(), 2);
    EXPECT_EQ(e.GetMessageList()[0].GetNumber(), 0);
    // The platform's text with its parameters becomes message 1260 even behind another message.
    EXPECT_EQ(e.GetMessageList()[1].GetNumber(), 1260);
    EXPECT_STREQ(e.GetMessageList()[1].Format().c_str(), "Cannot connect to h:1: %2");
}

class ConnectFailureClientTest : public KaNuvHttpTest::ClientFixture {};

// What the caller of the client sees: the refusal's class as before, with the number first.
TEST_F(ConnectFailureClientTest, AClientRequestToAClosedPortFailsWithMessage1260) {
    const int port = FreePort();
    KaNuvHttp::HttpClient client = MakeClient();
    try {
        KaNuvHttp::HttpOutputRequest request = client.CreateRequest(
            KaNuvHttp::HttpMethod::GET, KaPaxNet::URI_t(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()));
        FAIL() << "connected to a closed port";
    } catch (const KaPaxNet::ConnectionRefusedException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 1260);
        EXPECT_EQ(e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).Std(),
                  "nuv-1260: Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
}

// With CLIENT_PORT alone (no CLIENT_BIND_ADDR, or a loopback target, which binds no address of its own)
// the connection binds the any-address of the target's family; a port that is taken names that
// address, not an empty one: "0.0.0.0:PORT" toward IPv4, "[::]:PORT" toward IPv6.
TEST_F(ConnectFailureClientTest, ATakenClientPortAloneNamesTheAnyAddressItWouldBind) {
    struct Target {
        const char* listen;  // where the port is taken, and what the request goes to
        const char* host;    // the host as the URL writes it
        const char* any;     // the address the failure names
    };
    for (const Target& t : {Target{"127.0.0.1", "127.0.0.1", "0.0.0.0"}, Target{"::1", "[::1]", "[::]"}}) {
        SCOPED_TRACE(t.listen);
        KaPaxNet::ServerSocket_t taken;
        try {
            taken = KaPaxNet::ServerSocket_t(0, 1, KaPaxNet::InetAddress_t(KaPaxStr::String_t(t.listen)));
        } catch (const KaPaxMsg::Exception_t& e) {
            ASSERT_STRNE(t.listen, "127.0.0.1") << e.what();
            continue;  // no IPv6 loopback on this machine
        }
        const std::string port = std::to_string(taken.GetLocalPort());
        configuration = KaPaxConfig::Configuration_t();
        configuration.SetAttrValue("CLIENT_PORT", port.c_str());
        KaNuvHttp::HttpClient client = MakeClient();
        try {
            KaNuvHttp::HttpOutputRequest request =
                client.CreateRequest(KaNuvHttp::HttpMethod::GET,
                                     KaPaxNet::URI_t((std::string("http://") + t.host + ":" + port + "/").c_str()));
            ADD_FAILURE() << "bound a port that a listener holds";
        } catch (const KaPaxNet::BindException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 1263);
            const std::string text = e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).Std();
            EXPECT_EQ(text.rfind(std::string("nuv-1263: Cannot bind to local address ") + t.any + ":" + port + ": ", 0),
                      0u)
                << text;
        }
    }
}
