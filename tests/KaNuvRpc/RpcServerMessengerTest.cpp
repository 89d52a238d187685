// The RPC server reached through a messenger: the application's, with the server's message
// handler face registered in it, and one of the server's own.
#include <gtest/gtest.h>
#include <string>
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvRpc/RpcClient.h"
#include "KaNuvRpc/RpcException.h"
#include "KaNuvRpc/support/RpcServerFixture.h"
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
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetActiveRequests() == 0; }, 5000));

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

}  // namespace
