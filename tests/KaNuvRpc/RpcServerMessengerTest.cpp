// The RPC server reached through a messenger: the application's, with the server's message
// handler face registered in it, and one of the server's own.
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvRpc/RpcClient.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/RpcUCharHandler.h"
#include "KaNuvRpc/support/RpcServerFixture.h"
#include "KaNuvRpc/support/RpcTestSupport.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvMsg::Messenger;
using KaNuvRpc::RpcClient;
using KaNuvRpc::RpcServer;

KaPaxConfig::Configuration_t Config(const char* name) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", name);
    return config;
}

const char* TwoThree[] = {"2", "3"};

// The path of the RPC server mounted at `mount` on `messenger`.
std::string ServerPath(const Messenger& messenger, const std::string& mount) {
    std::string path = messenger.GetBaseAddress().GetPath().Std();
    if (!path.empty() && path.back() == '/') path.pop_back();
    return path + mount;
}

// Posts `body` to `path` as a call of `action`, sending and reading at once: the server may answer
// before it has read the whole body.
KaNuvRpcTest::RawAnswer Post(int port, const std::string& path, const std::string& action, const std::string& body) {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"" + action +
                                "\"\r\nConnection: close\r\n\r\n" + body;
    KaNuvServerTest::RawClient client(port, 30000);
    std::thread sender([&] { client.Send(request); });
    const KaNuvRpcTest::RawAnswer answer = KaNuvRpcTest::ReadAnswer(client, false);
    ::shutdown(client.Fd(), SHUT_RDWR);
    sender.join();
    return answer;
}

TEST(RpcServerMessengerTest, TheApplicationsMessengerDeliversCallsAndAClosedServerAnswersNothing) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpcTest::SumHandler add;
    const KaPaxConfig::Configuration_t config = Config("rpcapp");
    Messenger messenger(config,
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE));
    RpcServer server(config, "/calc/", true);
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    messenger.Register(server, false, Messenger::Options::NONE);
    const KaPaxNet::URI_t address((messenger.GetBaseAddress().ToString().Std() + "/calc/").c_str());
    RpcClient client(config, messenger);
    EXPECT_EQ(client.Call("Add", address, 2, TwoThree), 5);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));

    // The server writes nothing once closed; the message's release answers 200 with no body,
    // which the HTTP server types as "application/octetstream": no RPC answer.
    server.Close();
    try {
        client.Call("Add", address, 2, TwoThree);
        ADD_FAILURE();
    } catch (const KaNuvRpc::RpcException& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 130);
    }
    EXPECT_EQ(add.calls.load(), 1);
    messenger.Deregister(server, false);
}

TEST(RpcServerMessengerTest, AnOwnMessengerServesUntilCloseAndTheAddressThenNamesTheHost) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpcTest::SumHandler add;
    RpcServer server(Config("rpcown"),
                     RpcServer::Options().CreateInternalServer(true).SetMessengerOptions(
                         Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE)));
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    const std::string address = server.GetAddress().ToString().Std();
    EXPECT_EQ(address.rfind("http://localhost:", 0), 0u) << address;
    EXPECT_NE(address.find("/rpcown/nuvrpcserver/"), std::string::npos) << address;
    RpcClient client(Config("rpcownclient"));
    EXPECT_EQ(client.Call("Add", KaPaxNet::URI_t(address.c_str()), 2, TwoThree), 5);
    server.Close();
    server.Close();
    // Without its messenger: the scheme in capitals, the host's name and no port.
    EXPECT_EQ(server.GetAddress().ToString().Std(),
              "HTTP://" + KaNuvHttp::IPCache::GetHostName().ToStdString() + "/nuvrpcserver/");
    EXPECT_THROW(client.Call("Add", KaPaxNet::URI_t(address.c_str()), 2, TwoThree), KaPaxMsg::Exception_t);
}

// The tree a call's document makes counts with the bodies the process holds in memory: past the
// server's MEMORY_BODY_BUDGET_MB the call is refused and the handler is not called. One that would
// not fit even alone is refused for good, every time: 413 with a "Client" fault and no
// "Retry-After". One that fits alone but finds the room held by other bodies is refused for now as a
// body without room is, 503 with "Retry-After" and a "Server" fault. Small calls get their answers
// between them, and what the calls counted goes with them.
TEST(RpcServerMessengerTest, ACallWhoseTreeFindsNoRoomInTheMemoryBudgetIsRefusedForGoodOrForNow) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpcTest::SumHandler add;
    KaPaxConfig::Configuration_t config = Config("rpcbudget");
    config.SetAttrValue("MEMORY_BODY_BUDGET_MB", "2");
    Messenger messenger(config,
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE));
    RpcServer server(config, "/calc/", true);
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    messenger.Register(server, false, Messenger::Options::NONE);
    const int port = messenger.GetBaseAddress().GetPortNumber();
    const std::string path = ServerPath(messenger, "/calc/");
    const long long heldBefore = KaNuvHttp::MemoryBody::TotalHeld();
    auto call = [&](const std::string& first) {
        return Post(port, path, "urn:calc#Add",
                    KaNuvRpcTest::Envelope("<ns1:Add xmlns:ns1=\"urn:calc\"><a>" + first + "</a><b>3</b></ns1:Add>"));
    };
    constexpr long long BudgetBytes = 2ll << 20;
    const struct {
        const char* what;
        size_t textBytes;
        long long heldBytes;  // held meanwhile by another body of the process
        int status;
    } cases[] = {
        // Four MiB of text: twice the budget, whatever else the process holds.
        {"twice the budget", 4u << 20, 0, 413},
        // Refused before it has taken more than the budget: only what it took so far tells.
        {"twice the budget, room held", 4u << 20, BudgetBytes - (64 << 10), 503},
        // A quarter of a MiB fits alone; not in the last 64 KiB of the budget.
        {"fits alone, room held", 256u << 10, BudgetBytes - (64 << 10), 503},
    };
    int handled = 0;
    for (const auto& c : cases) {
        for (int i = 0; i < 2; ++i) {
            KaNuvRpcTest::RawAnswer answer = call("2");
            EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
            EXPECT_NE(answer.body.find(">5</result>"), std::string::npos) << answer.body;
            ++handled;
            {
                KaNuvHttp::MemoryBody other;
                ASSERT_TRUE(other.Reserve(c.heldBytes, -1));
                answer = call(std::string(c.textBytes, '7'));
            }
            const std::string what = std::string(c.what) + " #" + std::to_string(i) + ": ";
            EXPECT_EQ(answer.status, c.status) << what << answer.head;
            EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "connection"), "close") << what << answer.head;
            EXPECT_NE(answer.body.find("MEMORY_BODY_BUDGET_MB"), std::string::npos) << what << answer.body;
            if (c.status == 413) {
                EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "retry-after"), "") << what << answer.head;
                EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos)
                    << what << answer.body;
            } else {
                EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "retry-after"), "5") << what << answer.head;
                EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
                    << what << answer.body;
            }
            EXPECT_EQ(add.calls.load(), handled) << what;
        }
    }
    const KaNuvRpcTest::RawAnswer answer = call("4");
    EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
    EXPECT_NE(answer.body.find(">7</result>"), std::string::npos) << answer.body;
    EXPECT_EQ(add.calls.load(), handled + 1);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() == heldBefore; }, 30000))
        << KaNuvHttp::MemoryBody::TotalHeld() - heldBefore;
    messenger.Deregister(server, false);
}

// Counts its calls and the units it was given.
class UnitsHandler : public KaNuvRpc::RpcUCharHandler {
public:
    using RpcUCharHandler::Process;
    int Process(const char*, bool, int argc, const unsigned short** argv) override {
        ++calls;
        int units = 0;
        for (int i = 0; i < argc; ++i)
            for (const unsigned short* u = argv[i]; *u != 0; ++u) ++units;
        return units;
    }
    void Attach() override {}
    void Detach() override {}
    std::atomic<int> calls{0};
};

// A handler that takes the call's texts as UTF-16 gets copies widened from the tree, which keeps
// a plain text as UTF-8: they count with the tree within the server's budget, and a call whose
// copies would not fit is refused as a tree without room is, before the handler is called.
TEST(RpcServerMessengerTest, TextsWidenedForAHandlerCountWithinTheMemoryBudget) {
    KaNuvServerTest::ConfigKeys keys;
    UnitsHandler units;
    KaPaxConfig::Configuration_t config = Config("rpcwide");
    config.SetAttrValue("MEMORY_BODY_BUDGET_MB", "16");
    Messenger messenger(config,
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE));
    RpcServer server(config, "/units/", true);
    server.Register("Units", &units, KaNuvRpc::RpcServerHandler::Options());
    messenger.Register(server, false, Messenger::Options::NONE);
    const int port = messenger.GetBaseAddress().GetPortNumber();
    const std::string path = ServerPath(messenger, "/units/");
    const long long heldBefore = KaNuvHttp::MemoryBody::TotalHeld();
    auto call = [&](size_t textBytes) {
        return Post(port, path, "urn:u#Units",
                    KaNuvRpcTest::Envelope("<ns1:Units xmlns:ns1=\"urn:u\"><a>" + std::string(textBytes, 'w') +
                                           "</a></ns1:Units>"));
    };
    // Each case: the text's bytes, what another body of the process holds meanwhile, and the
    // status. Six MiB kept as UTF-8 fit the budget, widened (twice as large, and as much again
    // while widened) they do not even alone: refused for good. Two MiB widened fit alone, not
    // beside ten MiB held elsewhere: refused for now.
    const struct {
        size_t textBytes;
        long long heldBytes;
        int status;
    } cases[] = {{3, 0, 200}, {6u << 20, 0, 413}, {5, 0, 200}, {2u << 20, 10ll << 20, 503}, {2u << 20, 0, 200}};
    int handled = 0;
    for (const auto& c : cases) {
        KaNuvRpcTest::RawAnswer answer;
        {
            KaNuvHttp::MemoryBody other;
            ASSERT_TRUE(other.Reserve(c.heldBytes, -1));
            answer = call(c.textBytes);
        }
        EXPECT_EQ(answer.status, c.status) << c.textBytes << answer.head << answer.body.substr(0, 2000);
        if (c.status == 200) {
            ++handled;
            EXPECT_NE(answer.body.find(">" + std::to_string(c.textBytes) + "</result>"), std::string::npos)
                << answer.body;
            continue;
        }
        const bool lasting = c.status == 413;
        EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "retry-after"), lasting ? "" : "5") << answer.head;
        EXPECT_NE(answer.body.find(lasting ? "<faultcode>SOAP-ENV:Client</faultcode>"
                                           : "<faultcode>SOAP-ENV:Server</faultcode>"),
                  std::string::npos)
            << answer.body;
        EXPECT_NE(answer.body.find("MEMORY_BODY_BUDGET_MB"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(units.calls.load(), handled);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() == heldBefore; }, 30000))
        << KaNuvHttp::MemoryBody::TotalHeld() - heldBefore;
    messenger.Deregister(server, false);
}

// Reads its call itself, with its argument bound in or not, and notes what the process still
// counts for bodies and documents once the read has failed.
class SelfReadingHandler : public KaNuvRpc::RpcServerHandler {
public:
    explicit SelfReadingHandler(bool bound) : bound_(bound) {}
    void Process(KaNuvRpc::RpcServerCall& call) override {
        KaNuvSoap::SOAPArgString a{KaPaxArray::UTF16CharArray_t("a").GetData(), ""};
        const KaNuvSoap::SOAPArg* args[] = {&a};
        try {
            call.ReadRequest(bound_ ? 1 : 0, bound_ ? args : nullptr);
        } catch (const KaPaxMsg::Exception_t&) {
            heldAfterRefusal = KaNuvHttp::MemoryBody::TotalHeld();
            throw;
        }
    }
    void Attach() override {}
    void Detach() override {}
    std::atomic<long long> heldAfterRefusal{-1};

private:
    const bool bound_;
};

// A call refused for its size lets its partial tree and what it counted go before it is answered:
// the client that reads the refusal and sends again at once finds the room the refused call held.
// The handler that read the call sees nothing of it counted when its read fails.
TEST(RpcServerMessengerTest, ACallRefusedForItsSizeHoldsNothingOnceItIsAnswered) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvRpcTest::SumHandler add;
    SelfReadingHandler unbound(false), bound(true);
    KaPaxConfig::Configuration_t config = Config("rpcdrop");
    config.SetAttrValue("MEMORY_BODY_BUDGET_MB", "2");
    Messenger messenger(config,
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE));
    RpcServer server(config, "/calc/", true);
    server.Register("Add", &add, KaNuvRpc::RpcServerHandler::Options());
    server.Register("Read", &unbound, KaNuvRpc::RpcServerHandler::Options());
    server.Register("ReadBound", &bound, KaNuvRpc::RpcServerHandler::Options());
    messenger.Register(server, false, Messenger::Options::NONE);
    const int port = messenger.GetBaseAddress().GetPortNumber();
    const std::string path = ServerPath(messenger, "/calc/");
    const long long heldBefore = KaNuvHttp::MemoryBody::TotalHeld();
    for (const char* method : {"Add", "Read", "ReadBound"}) {
        for (int i = 0; i < 3; ++i) {
            const std::string what = std::string(method) + " #" + std::to_string(i) + ": ";
            // Four MiB of text: twice the budget, refused for good every time.
            const KaNuvRpcTest::RawAnswer answer =
                Post(port, path, std::string("urn:calc#") + method,
                     KaNuvRpcTest::Envelope(std::string("<ns1:") + method + " xmlns:ns1=\"urn:calc\"><a>" +
                                            std::string(4u << 20, '7') + "</a><b>3</b></ns1:" + method + ">"));
            EXPECT_EQ(answer.status, 413) << what << answer.head;
            EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "retry-after"), "") << what << answer.head;
        }
    }
    EXPECT_EQ(unbound.heldAfterRefusal.load(), heldBefore);
    EXPECT_EQ(bound.heldAfterRefusal.load(), heldBefore);
    EXPECT_EQ(add.calls.load(), 0);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    messenger.Deregister(server, false);
}

}  // namespace
