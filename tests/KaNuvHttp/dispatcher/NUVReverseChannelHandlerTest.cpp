#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include <gtest/gtest.h>
#include <string>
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

}  // namespace
