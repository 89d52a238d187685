#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvHttp::HttpServer;
using KaNuvHttp::NUVReverseChannelHandler;
using KaNuvServerTest::MakeServer;

KaPaxConfig::Configuration_t Channels(const char* enabled) {
    return KaNuvDisTest::ReverseChannelConfig(enabled, "127.0.0.2");
}

class NUVReverseChannelHandlerTest : public ::testing::Test {
protected:
    KaNuvServerTest::ConfigKeys keys;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    NUVReverseChannelHandler handler{dispatcher};
    HttpServer first = MakeServer();
    HttpServer second = MakeServer();
};

TEST_F(NUVReverseChannelHandlerTest, IsAThreadAwareStreamingHandlerOfTheReverseChannelPath) {
    EXPECT_STREQ(handler.GetURI(), "/com.qx.ka.nuv.rcserver/");
    EXPECT_TRUE(handler.GetThreadAwareFlag());
    EXPECT_FALSE(handler.GetMemoryBasedFlag());
    EXPECT_EQ(handler.GetServerCount(), 0);
}

TEST_F(NUVReverseChannelHandlerTest, EachServerIsManagedOnce) {
    handler.AddServer(first);
    handler.AddServer(first);
    EXPECT_EQ(handler.GetServerCount(), 1);
    handler.AddServer(second);
    EXPECT_EQ(handler.GetServerCount(), 2);
    handler.RemoveServer(first);
    handler.RemoveServer(first);
    EXPECT_EQ(handler.GetServerCount(), 1);
    // A copy starts without servers.
    NUVReverseChannelHandler copy(handler);
    EXPECT_EQ(copy.GetServerCount(), 0);
    EXPECT_STREQ(copy.GetURI(), "/com.qx.ka.nuv.rcserver/");
}

TEST_F(NUVReverseChannelHandlerTest, ConfigurationAddsAndRemovesTheServer) {
    EXPECT_TRUE(handler.ConfigUpdated(Channels("false"), first));
    EXPECT_EQ(handler.GetServerCount(), 0);
    EXPECT_TRUE(handler.ConfigUpdated(Channels("true"), first));
    EXPECT_EQ(handler.GetServerCount(), 1);
    EXPECT_TRUE(handler.ConfigUpdated(Channels("true"), first));
    EXPECT_EQ(handler.GetServerCount(), 1);
    EXPECT_TRUE(handler.ConfigUpdated(Channels("false"), first));
    EXPECT_EQ(handler.GetServerCount(), 0);
}

TEST_F(NUVReverseChannelHandlerTest, RetryFindsTheServerByItsResourceGroup) {
    const KaPaxArray::CharArray_t group = first->GetConfigObject()->GetResourceGroup();
    EXPECT_EQ(handler.RetryFailedRCPConnections(group), KaNuvCb::CBProcessNoServer);
    handler.AddServer(first);
    EXPECT_EQ(handler.RetryFailedRCPConnections(group), KaNuvCb::CBProcessNothingChanged);
    EXPECT_EQ(handler.RetryFailedRCPConnections(KaPaxArray::CharArray_t("other")), KaNuvCb::CBProcessNoServer);
    // The whole text: a group that only ends like it is another.
    const std::string longer = "X" + std::string(group.c_str());
    EXPECT_EQ(handler.RetryFailedRCPConnections(KaPaxArray::CharArray_t(longer.c_str())), KaNuvCb::CBProcessNoServer);
}

TEST_F(NUVReverseChannelHandlerTest, StatusOfAServerWithoutChannelsIsNotTaken) {
    handler.AddServer(first);
    EXPECT_FALSE(handler.UpdateRCStatus(first, KaPaxStr::String_t("proxy:443"),
                                        {KaNuvHttp::RcStatusEntry::Pending, "CONNECTION BROKEN"}));
}

// The target list of a data-channel request: pieces between ";", trimmed.
TEST(NUVReverseChannelHandlerTargets, SplitsTheListAtSemicolons) {
    struct Row {
        const char* list;
        std::vector<std::string> uris;
    };
    const Row rows[] = {
        {"a;b; c ;", {"a", "b", "c"}},      {";;x", {"", "", "x"}}, {"", {}}, {" ", {""}},
        {"http://h:1/p", {"http://h:1/p"}}, {"\ta ; ;", {"a", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        KaPaxNet::URI_t uris[4];
        ASSERT_EQ(NUVReverseChannelHandler::CreateTargetUri(row.list, uris, 4), static_cast<int>(row.uris.size()));
        for (size_t i = 0; i < row.uris.size(); ++i) EXPECT_EQ(uris[i].ToString().Std(), row.uris[i]) << i;
    }
}

TEST(NUVReverseChannelHandlerTargets, StoresNoMoreThanTheArrayHolds) {
    KaPaxNet::URI_t uris[2] = {KaPaxNet::URI_t("keep:0"), KaPaxNet::URI_t("keep:1")};
    EXPECT_EQ(NUVReverseChannelHandler::CreateTargetUri("a;b;c;d", uris, 1), 4);
    EXPECT_EQ(uris[0].ToString().Std(), "a");
    EXPECT_EQ(uris[1].ToString().Std(), "keep:1");
    EXPECT_EQ(NUVReverseChannelHandler::CreateTargetUri(nullptr, uris, 2), 0);
}

}  // namespace
