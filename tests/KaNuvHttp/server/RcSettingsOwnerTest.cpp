// A server reaches its reverse-channel settings through the owner that the reverse channels register
// when the library loads; without one it has none, as when no configuration enables the channels.
#include "KaNuvHttp/server/RcSettingsOwner.h"
#include <gtest/gtest.h>
#include <atomic>
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RegisteredInPlace.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RCProxyConfiguration.h"

namespace {

using KaNuvHttp::HttpServer;
using KaNuvHttp::RcSettingsOwner;
using KaNuvServerTest::MakeServer;
using OwnerInPlace =
    KaNuvHttpTest::RegisteredInPlace<RcSettingsOwner, &RcSettingsOwner::Get, &RcSettingsOwner::Register>;

// Settings that enable reverse administration channels on a server not bound to the loopback name.
KaPaxConfig::Configuration_t Enabled(const char* channels) {
    // RC_CHANNELS is set over the helper's configuration, so the configurations built here differ
    // only in their channel lists.
    KaPaxConfig::Configuration_t c = KaNuvDisTest::ReverseChannelConfig("true", "127.0.0.2");
    c.SetAttrValue("RC_CHANNELS", channels);
    return c;
}

// The same three settings as Enabled("pa:1"), written as the key pairs that MakeServer takes.
std::vector<std::pair<std::string, std::string>> EnabledKeys() {
    return {{"ENABLE_REVERSE_ADMIN_CHANNELS", "true"}, {"SERVER_BIND_ADDR", "127.0.0.2"}, {"RC_CHANNELS", "pa:1"}};
}

// The registered owner, counting what the servers ask of it.
class CountingOwner final : public RcSettingsOwner {
public:
    // Only a reference is kept, so the wrapped owner must outlive this object; the library's
    // registered owner, used here, does.
    explicit CountingOwner(const RcSettingsOwner& owner) : owner_(owner) {}
    KaNuvRc::RCProxyConfiguration* New(const KaPaxConfig::Configuration_t& configuration) const override {
        // The counter is raised before forwarding, so a call counts even when the wrapped owner
        // throws.
        ++made;
        return owner_.New(configuration);
    }
    bool Update(KaNuvRc::RCProxyConfiguration& settings,
                const KaPaxConfig::Configuration_t& configuration) const override {
        ++updated;
        return owner_.Update(settings, configuration);
    }
    void Delete(KaNuvRc::RCProxyConfiguration* settings) const noexcept override {
        ++deleted;
        owner_.Delete(settings);
    }

    // Mutable because the overridden methods are const; atomic so that the test reads the counts
    // without a data race with any other thread that calls them.
    mutable std::atomic<int> made{0};
    mutable std::atomic<int> updated{0};
    mutable std::atomic<int> deleted{0};

private:
    const RcSettingsOwner& owner_;
};

class RcSettingsOwnerTest : public ::testing::Test {
protected:
    KaNuvServerTest::ConfigKeys keys;
};

TEST_F(RcSettingsOwnerTest, TheReverseChannelsRegisterItWhenTheLibraryLoads) {
    const RcSettingsOwner* owner = RcSettingsOwner::Get();
    ASSERT_NE(owner, nullptr);
    // Get is already non-null when the test starts, with nothing registered by the test itself.
    KaNuvRc::RCProxyConfiguration* settings = owner->New(Enabled("pa:1"));
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->IsEnabled());
    // The channel list reads back with a ; after the one configured channel.
    EXPECT_EQ(settings->GetChannelList().Std(), "pa:1;");
    // Update answers false for an unchanged channel list, and true only when it changed, rewriting
    // the list in place.
    EXPECT_FALSE(owner->Update(*settings, Enabled("pa:1")));
    EXPECT_TRUE(owner->Update(*settings, Enabled("pb:2")));
    EXPECT_EQ(settings->GetChannelList().Std(), "pb:2;");
    // Settings from New go back through Delete of the same owner.
    owner->Delete(settings);
}

TEST_F(RcSettingsOwnerTest, AServerMakesUpdatesAndFreesItsSettingsThroughIt) {
    ASSERT_NE(RcSettingsOwner::Get(), nullptr);
    CountingOwner counting(*RcSettingsOwner::Get());
    // Registers the counting owner, so that servers made in this scope ask it for their settings.
    OwnerInPlace inPlace(&counting);
    {
        HttpServer server = MakeServer(EnabledKeys());
        // The server makes its settings once, at construction, before any update.
        EXPECT_EQ(counting.made, 1);
        ASSERT_NE(server->GetRCConfigObject(), nullptr);
        // pb:2 differs from the pa:1 the server started with, so the update reports a change and
        // goes through the owner.
        EXPECT_TRUE(server->RcProxyConfigUpdated(Enabled("pb:2")));
        EXPECT_EQ(counting.updated, 1);
        EXPECT_EQ(counting.deleted, 0);
    }
    // Freed with the server.
    EXPECT_EQ(counting.deleted, 1);
    // A server that never had settings frees none.
    { HttpServer plain = MakeServer(); }
    // A server without the enabling keys calls neither New nor Delete, so both counts stay as they
    // were.
    EXPECT_EQ(counting.made, 1);
    EXPECT_EQ(counting.deleted, 1);
}

TEST_F(RcSettingsOwnerTest, WithoutAnOwnerAServerHasNoSettings) {
    // With no owner registered, the enabling keys are not enough: the server has no settings,
    // reports no update and gains no settings from one.
    OwnerInPlace none(nullptr);
    HttpServer server = MakeServer(EnabledKeys());
    EXPECT_EQ(server->GetRCConfigObject(), nullptr);
    EXPECT_FALSE(server->RcProxyConfigUpdated(Enabled("pb:2")));
    EXPECT_EQ(server->GetRCConfigObject(), nullptr);
}

}  // namespace
