// The dispatcher's reverse-channel handler makes its servers' establishers and reads their settings
// through the driver that the reverse channels register when the library loads; without one it
// manages no server and finds no core ID, as for servers whose configuration enables no channels.
#include "KaNuvHttp/dispatcher/ReverseChannelDriver.h"
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/RACEstablisher.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/RegisteredInPlace.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "support/CaseName.h"

namespace {

using KaNuvHttp::HttpServer;
using KaNuvHttp::NUVReverseChannelHandler;
using KaNuvHttp::ReverseChannelDriver;
using KaNuvRc::RCProxyConfiguration;
using KaNuvServerTest::MakeServer;
using DriverInPlace =
    KaNuvHttpTest::RegisteredInPlace<ReverseChannelDriver, &ReverseChannelDriver::Get, &ReverseChannelDriver::Register>;

// A server whose reverse administration channels are enabled, with the proxies `channels`.
HttpServer RcServer(const char* channels = "") {
    return MakeServer(
        {{"ENABLE_REVERSE_ADMIN_CHANNELS", "true"}, {"SERVER_BIND_ADDR", "127.0.0.2"}, {"RC_CHANNELS", channels}});
}

// The registered driver, counting what the handler asks of it.
class CountingDriver final : public ReverseChannelDriver {
public:
    // Only a reference is kept, so the wrapped driver must outlive this object; the tests wrap the
    // driver returned by Get, which stays registered elsewhere.
    explicit CountingDriver(const ReverseChannelDriver& driver) : driver_(driver) {}
    KaNuvRc::RACEstablisher* NewEstablisher(const KaNuvHttp::Dispatcher& dispatcher,
                                            const HttpServer& server) const override {
        // Counts first, then delegates, so the handler still gets the registered driver's real
        // establisher and the count shows how many servers it started.
        ++made;
        return driver_.NewEstablisher(dispatcher, server);
    }
    bool IsChanged(const RCProxyConfiguration& settings) const override {
        // IsChanged, IsEnabled and ProxyCoreId all add to the one `asked` counter, so a test can
        // check only the total number of settings reads, not which call made them.
        ++asked;
        return driver_.IsChanged(settings);
    }
    bool IsEnabled(const RCProxyConfiguration& settings) const override {
        ++asked;
        return driver_.IsEnabled(settings);
    }
    KaPaxStr::String_t ProxyCoreId(const RCProxyConfiguration& settings,
                                   const KaPaxStr::String_t& proxyKey) const override {
        ++asked;
        return driver_.ProxyCoreId(settings, proxyKey);
    }

    // Mutable so the const overrides can count, and atomic so the count stays exact if the handler
    // calls them from another thread.
    mutable std::atomic<int> made{0};
    mutable std::atomic<int> asked{0};

private:
    const ReverseChannelDriver& driver_;
};

class ReverseChannelDriverTest : public ::testing::Test {
protected:
    KaNuvServerTest::ConfigKeys keys;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

// Needs no registration of its own: the driver found here must already be in place once the
// library is loaded, and it must answer exactly as the settings object itself does.
TEST_F(ReverseChannelDriverTest, TheReverseChannelsRegisterItWhenTheLibraryLoads) {
    const ReverseChannelDriver* driver = ReverseChannelDriver::Get();
    ASSERT_NE(driver, nullptr);
    HttpServer server = RcServer();
    const RCProxyConfiguration* settings = server->GetRCConfigObject();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(driver->IsEnabled(*settings), settings->IsEnabled());
    EXPECT_EQ(driver->IsChanged(*settings), settings->IsChanged());
    std::unique_ptr<KaNuvRc::RACEstablisher> establisher(driver->NewEstablisher(dispatcher, server));
    ASSERT_NE(establisher, nullptr);
    establisher->Stop();
}

TEST_F(ReverseChannelDriverTest, AHandlerMakesItsServersEstablishersAndReadsTheirSettingsThroughIt) {
    ASSERT_NE(ReverseChannelDriver::Get(), nullptr);
    CountingDriver counting(*ReverseChannelDriver::Get());
    // Declared after `counting`, so it is destroyed first and `counting` stays alive for as long
    // as it is registered.
    DriverInPlace inPlace(&counting);
    HttpServer server = RcServer();
    NUVReverseChannelHandler handler(dispatcher);
    handler.AddServer(server);
    // One server added means exactly one establisher made through the driver.
    EXPECT_EQ(counting.made, 1);
    EXPECT_EQ(handler.GetServerCount(), 1);
    // Settings that disable the channels change them: the server is forgotten.
    EXPECT_TRUE(handler.ConfigUpdated(KaNuvDisTest::ReverseChannelConfig("false", "127.0.0.2"), server));
    // At least two reads of the settings across the add and the update; the check fixes neither
    // which calls were made nor their exact number.
    EXPECT_GE(counting.asked, 2);
    EXPECT_EQ(handler.GetServerCount(), 0);
}

TEST_F(ReverseChannelDriverTest, WithoutADriverAHandlerManagesNoServer) {
    // With no driver registered, even settings that enable the channels still report a change yet
    // leave the server unmanaged.
    DriverInPlace none(nullptr);
    HttpServer server = RcServer();
    NUVReverseChannelHandler handler(dispatcher);
    handler.AddServer(server);
    EXPECT_EQ(handler.GetServerCount(), 0);
    EXPECT_TRUE(handler.ConfigUpdated(KaNuvDisTest::ReverseChannelConfig("true", "127.0.0.2"), server));
    EXPECT_EQ(handler.GetServerCount(), 0);
}

struct CoreIdCase {
    const char* name;
    const char* proxyKey;
    const char* coreId;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const CoreIdCase& c, std::ostream* os) { *os << c.name; }

class ProxyCoreId : public ReverseChannelDriverTest, public ::testing::WithParamInterface<CoreIdCase> {};

TEST_P(ProxyCoreId, IsTheFirstConfiguredEntryOfTheProxys) {
    const ReverseChannelDriver* driver = ReverseChannelDriver::Get();
    ASSERT_NE(driver, nullptr);
    // Entries are split on ';' with spaces around them allowed, each written as "host:port" with
    // an optional ",coreId". For example, "pa:1" is listed twice, and its first entry, core-a, is
    // the one expected; "pb:2" has no core ID, so "" is expected.
    HttpServer server = RcServer("pa:1,core-a; pb:2 ;pa:1,core-b;pc:9090,core-c;pd");
    ASSERT_NE(server->GetRCConfigObject(), nullptr);
    EXPECT_EQ(driver->ProxyCoreId(*server->GetRCConfigObject(), KaPaxStr::String_t(GetParam().proxyKey)).Std(),
              GetParam().coreId);
}

// CaseName builds each instance's test name from its index and the case's name, so a failure names
// its entry.
INSTANTIATE_TEST_SUITE_P(Entries, ProxyCoreId,
                         ::testing::Values(CoreIdCase{"FirstOfTwo", "pa:1", "core-a"},
                                           CoreIdCase{"NoneGiven", "pb:2", ""},
                                           CoreIdCase{"OnTheDefaultPort", "pc:9090", "core-c"},
                                           CoreIdCase{"HostOnly", "pd:9090", ""},
                                           CoreIdCase{"NotConfigured", "px:1", ""}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

}  // namespace
