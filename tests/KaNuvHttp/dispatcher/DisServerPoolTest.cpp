/*
 * Tests how SplitCharArray divides text at a separator, and how the dispatcher's server pool
 * follows a server that changes port, closes its listeners and behaves when configured for
 * pipelining. The SplitCharArray tests preset both outputs, so they show when each output is
 * overwritten and when it is left alone. Each dispatcher test uses a fixture that builds a
 * dispatcher and handler, then removes all servers and deregisters the handler on teardown. It
 * then checks that the dispatcher's threads have ended, compared with the count taken before.
 */
#include "KaNuvHttp/DisServerPool.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvDisTest::OkHandler;
using KaNuvHttp::SplitCharArray;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;
using KaPaxArray::CharArray_t;

// Only the first '=' splits: "name=value=more" gives "name" and "value=more", replacing the preset
// "old" in both outputs.
TEST(SplitCharArrayTest, NameValueLineSplitsAtTheFirstSeparator) {
    CharArray_t before("old"), after("old");
    SplitCharArray(CharArray_t("name=value=more"), before, after, '=');
    EXPECT_STREQ(before.c_str(), "name");
    EXPECT_STREQ(after.c_str(), "value=more");
}

TEST(SplitCharArrayTest, TextWithoutSeparatorLeavesBothOutputs) {
    CharArray_t before("b"), after("a");
    SplitCharArray(CharArray_t("novalue"), before, after, '=');
    EXPECT_STREQ(before.c_str(), "b");
    EXPECT_STREQ(after.c_str(), "a");
}

TEST(SplitCharArrayTest, SeparatorAtEitherEndGivesAnEmptyPart) {
    CharArray_t before("b"), after("a");
    SplitCharArray(CharArray_t("name="), before, after, '=');
    EXPECT_STREQ(before.c_str(), "name");
    EXPECT_EQ(after.GetLength(), 0);
    // The outputs still hold "name" and "" from the first call, so this call shows they are
    // overwritten again.
    SplitCharArray(CharArray_t("=value"), before, after, '=');
    EXPECT_EQ(before.GetLength(), 0);
    EXPECT_STREQ(after.c_str(), "value");
}

// The separator is looked for among all bytes; the value ends at the first zero byte.
TEST(SplitCharArrayTest, ValueEndsAtAnEmbeddedZero) {
    const char text[] = {'k', '=', 'v', '\0', 'x'};
    CharArray_t before, after;
    SplitCharArray(CharArray_t(text, 5), before, after, '=');
    EXPECT_STREQ(before.c_str(), "k");
    EXPECT_EQ(after.GetLength(), 1);
    EXPECT_STREQ(after.c_str(), "v");
}

const std::string Request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// True only if the request is sent and the read up to the first blank line followed by "ok" ends
// exactly there, so a closed connection or another body fails.
bool Served(RawClient& client) {
    return client.Send(Request) && client.ReadUntil("\r\n\r\nok").ends_with("\r\n\r\nok");
}

class DisServerPoolTest : public ::testing::Test {
protected:
    // Servers are removed and the handler deregistered before the thread check, so the check runs
    // once the dispatcher has nothing left to serve.
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }

    // Declared before the dispatcher, so this count is taken before the dispatcher's own threads
    // exist.
    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    OkHandler handler;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DisServerPoolTest, ServerMovedToANewPortIsServedThere) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    KaNuvHttp::HttpServer server(configuration, "moving");
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    {
        RawClient client(port);
        ASSERT_TRUE(Served(client));
    }
    // A spare server binds a free port and closes it at once, so the moved server can bind that
    // port.
    KaNuvHttp::HttpServer spare = MakeServer();
    const int other = spare.GetPort();
    spare.Close();
    configuration.SetAttrValue("SERVER_PORT", std::to_string(other).c_str());
    // The server first reports its listener changed; only then does the dispatcher's ConfigUpdated
    // move it, returning true for a server it serves.
    ASSERT_EQ(server->ConfigUpdated(configuration, ""), KaNuvHttp::ServerConfig::ListenerChanged);
    EXPECT_TRUE(dispatcher->ConfigUpdated(server));
    RawClient moved(other);
    EXPECT_TRUE(Served(moved));
    // The old port accepts no new connections once the server has moved.
    EXPECT_FALSE(RawClient(port).Connected());
    EXPECT_FALSE(dispatcher->ConfigUpdated(MakeServer())) << "a server the dispatcher does not serve";
}

// CloseAllServer closes the listening sockets only: a connection accepted before goes on being served.
TEST_F(DisServerPoolTest, CloseAllServerKeepsAcceptedConnections) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    RawClient kept(port);
    ASSERT_TRUE(Served(kept));
    dispatcher->CloseAllServer();
    EXPECT_FALSE(RawClient(port).Connected());
    EXPECT_TRUE(Served(kept));
}

TEST_F(DisServerPoolTest, PipeliningDispatcherHasNoServerPoolToUpdate) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("OPTIMIZATION", "pipelining");
    KaNuvHttp::Dispatcher pipelining(config, true, false);
    EXPECT_FALSE(pipelining->ConfigUpdated(MakeServer()));
}

}  // namespace
