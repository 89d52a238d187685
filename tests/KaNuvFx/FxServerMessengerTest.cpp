// The file-transfer server reached through a messenger: the application's, with the server's
// message-handler face registered in it, and one of the server's own under APP_NAME.
#include <gtest/gtest.h>
#include <string>
#include "KaNuvFx/FxServer.h"
#include "KaNuvFx/FxServerImpl.h"
#include "KaNuvFx/support/FxServerFixture.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"

namespace {

using KaNuvFx::FxServer;
using KaNuvFxTest::FxServerFixture;
using KaNuvFxTest::RecordingHandler;
using KaNuvFxTest::WriteFile;
using KaNuvMsg::Messenger;

// Adds At, which opens a fresh raw connection per call on the port of the given messenger address,
// so no exchange reuses another's connection.
class FxServerMessengerTest : public FxServerFixture {
protected:
    // Exchanges with the messenger at `address`, below its base path.
    KaNuvRpcTest::RawAnswer At(const KaPaxNet::URI_t& address, const std::string& method, const std::string& rest,
                               const std::string& body = "", bool waitForClose = false) {
        KaNuvServerTest::RawClient client(address.GetPortNumber());
        // The messenger's base path and `rest` are joined as they stand: a base path /m and rest
        // /nuvfxserver/a.txt ask for /m/nuvfxserver/a.txt.
        const std::string path = address.GetPath().Std() + rest;
        // Only PUT carries `body`; for any other method it is dropped, so the empty body passed
        // with DELETE is never sent.
        const std::string request = method == "PUT" ? Put(path, body) : Request(method, path);
        EXPECT_TRUE(client.Send(request));
        // HEAD tells the reader to expect no body; waitForClose is set where the answer should end
        // with the server closing the connection.
        return Answer(client, method == "HEAD", waitForClose);
    }
};

TEST_F(FxServerMessengerTest, TheApplicationsMessengerDeliversAndAClosedServerAnswersNoSuccess) {
    config.SetAttrValue("APP_NAME", "fxapp");
    WriteFile(base + "/a.txt", "through the messenger");
    // Authentication NONE lets the plain raw requests below pass through the messenger.
    Messenger messenger(config,
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE));
    FxServer server(config, FxServer::Options());
    RecordingHandler handler;
    server.SetNotifyHandler(&handler);
    // Registering the server's message-handler face makes its /nuvfxserver/ paths answer below the
    // messenger's base address.
    messenger.Register(server, false, Messenger::Options::NONE);
    const KaPaxNet::URI_t address = messenger.GetBaseAddress();

    KaNuvRpcTest::RawAnswer a = At(address, "GET", "/nuvfxserver/a.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "through the messenger");
    a = At(address, "PUT", "/nuvfxserver/b.txt", "stored");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(KaNuvFxTest::ReadFile(upload + "/b.txt"), "stored");
    a = At(address, "DELETE", "/nuvfxserver/a.txt", "", true);
    EXPECT_EQ(a.status, 405);
    EXPECT_TRUE(a.closed);
    // Only the GET and the PUT asked the handler; the DELETE was refused before any question.
    ASSERT_EQ(handler.Questions().size(), 2u);
    EXPECT_EQ(handler.Questions()[0].path, base + "/a.txt");

    // A message left unanswered would read "OK": the closed server's requests get 500.
    server.Close();
    // The 500 ends with the connection closed, and the refused upload must leave no c.txt behind.
    a = At(address, "PUT", "/nuvfxserver/c.txt", "lost", true);
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(std::filesystem::exists(upload + "/c.txt"));
    a = At(address, "GET", "/nuvfxserver/a.txt", "", true);
    EXPECT_EQ(a.status, 500);
    messenger.Deregister(server, false);
    messenger.Close();
}

TEST_F(FxServerMessengerTest, RequireAuthenticationRefusesAPlainRequestThroughTheMessenger) {
    config.SetAttrValue("APP_NAME", "fxauth");
    WriteFile(base + "/a.txt", "a");
    Messenger messenger(config,
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE));
    FxServer server(config, FxServer::Options().SetRequireAuthentication(true));
    // The require-authentication option shows through the server's message-handler face; since the
    // messenger itself demands no authentication, the server's 403 below is its own refusal.
    EXPECT_TRUE(static_cast<KaNuvMsg::MsgHandler*>(server)->IsAuthRequired());
    messenger.Register(server, false, Messenger::Options::NONE);
    const KaPaxNet::URI_t address = messenger.GetBaseAddress();
    KaNuvRpcTest::RawAnswer a = At(address, "GET", "/nuvfxserver/a.txt");
    EXPECT_EQ(a.status, 403);
    a = At(address, "PUT", "/nuvfxserver/b.txt", "b");
    EXPECT_EQ(a.status, 403);
    EXPECT_FALSE(std::filesystem::exists(upload + "/b.txt"));
    messenger.Deregister(server, false);
    server.Close();
    messenger.Close();
}

TEST_F(FxServerMessengerTest, AnOwnMessengerServesUnderAppNameUntilClose) {
    config.SetAttrValue("APP_NAME", "fxown");
    WriteFile(base + "/a.txt", "own");
    FxServer server(config,
                    FxServer::Options().CreateInternalServer(true).SetMessengerOptions(
                        Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::NONE)));
    // CreateInternalServer(true) gives the server a messenger of its own, built from the messenger
    // options passed in and reached through operator->.
    const Messenger messenger = server->GetMessenger();
    ASSERT_FALSE(messenger.IsNull());
    const KaPaxNet::URI_t address = messenger.GetBaseAddress();
    // rfind with position 0 is a prefix test: the base path must start with /fxown, the APP_NAME
    // set above.
    EXPECT_EQ(address.GetPath().Std().rfind("/fxown", 0), 0u) << address.ToString().Std();
    KaNuvRpcTest::RawAnswer a = At(address, "GET", "/nuvfxserver/a.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "own");
    server.Close();
    // Close releases the own messenger, so the handle it hands out is now null.
    EXPECT_TRUE(server->GetMessenger().IsNull());
    // The registration is gone: the messenger finds no handler for the path.
    a = At(address, "GET", "/nuvfxserver/a.txt", "", true);
    // Only a non-200 is required; the exact status for an unregistered path is not pinned.
    EXPECT_NE(a.status, 200);
}

}  // namespace
