// The RPC server reached through a messenger: the application's, with the server's message
// handler face registered in it, and one of the server's own.
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <atomic>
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
// server's MEMORY_BODY_BUDGET_MB the call is refused as a body without room is, 503 with
// "Retry-After", and carries a "Server" fault; the handler is not called. A small call still gets
// its answer, before and after, and what the calls counted goes with them.
TEST(RpcServerMessengerTest, ACallWhoseTreeFindsNoRoomInTheMemoryBudgetIsRefused503WithAFault) {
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
    KaNuvRpcTest::RawAnswer answer = call("2");
    EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
    EXPECT_NE(answer.body.find(">5</result>"), std::string::npos) << answer.body;

    // Four MiB of text: twice the budget, whatever else the process holds.
    answer = call(std::string(4u << 20, '7'));
    EXPECT_EQ(answer.status, 503) << answer.head;
    EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "retry-after"), "5") << answer.head;
    EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "connection"), "close") << answer.head;
    EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("MEMORY_BODY_BUDGET_MB"), std::string::npos) << answer.body;
    EXPECT_EQ(add.calls.load(), 1);

    answer = call("4");
    EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
    EXPECT_NE(answer.body.find(">7</result>"), std::string::npos) << answer.body;
    EXPECT_EQ(add.calls.load(), 2);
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
    // Each case: the text's bytes and the status; six MiB kept as UTF-8 fit the budget, widened
    // (twice as large, and as much again while widened) they do not.
    const struct {
        size_t textBytes;
        int status;
    } cases[] = {{3, 200}, {6u << 20, 503}, {5, 200}};
    int handled = 0;
    for (const auto& c : cases) {
        const KaNuvRpcTest::RawAnswer answer = call(c.textBytes);
        EXPECT_EQ(answer.status, c.status) << c.textBytes << answer.head << answer.body.substr(0, 2000);
        if (c.status == 200) {
            ++handled;
            EXPECT_NE(answer.body.find(">" + std::to_string(c.textBytes) + "</result>"), std::string::npos)
                << answer.body;
            continue;
        }
        EXPECT_EQ(KaNuvRpcTest::HeadField(answer.head, "retry-after"), "5") << answer.head;
        EXPECT_NE(answer.body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << answer.body;
        EXPECT_NE(answer.body.find("MEMORY_BODY_BUDGET_MB"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(units.calls.load(), handled);
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 30000));
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() == heldBefore; }, 30000))
        << KaNuvHttp::MemoryBody::TotalHeld() - heldBefore;
    messenger.Deregister(server, false);
}

}  // namespace
