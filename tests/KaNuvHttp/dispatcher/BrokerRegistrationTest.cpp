/*
 * Checks that the dispatcher registers server paths through whichever BrokerRegistration is
 * installed. Each fixture test installs a recording subclass and restores the previous
 * registration afterwards, then compares the dispatcher's calls with the expected path, port and
 * authentication method.
 */
#include "KaNuvHttp/dispatcher/BrokerRegistration.h"
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvHttp::BrokerRegistration;

// Notes each registration instead of sending it to a broker.
class RecordingRegistration : public BrokerRegistration {
public:
    struct Call {
        std::string path;
        int port = 0;
        int method = 0;
        bool operator==(const Call&) const = default;
    };

    // Register is const and may run on other threads, so the list and its mutex are mutable and
    // every access takes the lock.
    void Register(const KaPaxArray::CharArray_t& path, const KaNuvHttp::HttpServer& server,
                  KaNuvHttp::Dispatcher::Options::Authenticate method) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({path.ToStdString(), KaNuvHttp::HttpServer(server).GetPort(), method});
    }
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
};

// The recording registration stands in for the broker client's during one test.
class BrokerRegistrationTest : public testing::Test {
protected:
    void SetUp() override { BrokerRegistration::Set(&recording); }
    void TearDown() override { BrokerRegistration::Set(original); }

    // Read when the fixture is built, before SetUp installs the recorder, so that TearDown puts
    // back the registration that was there before.
    const BrokerRegistration* const original = BrokerRegistration::Get();
    RecordingRegistration recording;
    KaNuvServerTest::ConfigKeys keys;
};

TEST(BrokerRegistrationLoadTest, TheBrokerClientHandsItsRegistrationDownWhenTheLibraryLoads) {
    // Runs without the fixture, so it sees the registration set when the library loaded rather
    // than the recorder.
    EXPECT_NE(BrokerRegistration::Get(), nullptr);
}

TEST_F(BrokerRegistrationTest, AddingAServerRegistersItsPathsThroughTheRegistrationHandedDown) {
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    KaNuvDisTest::OkHandler handler;
    dispatcher.Register(&handler);
    KaNuvHttp::HttpServer quiet = KaNuvServerTest::MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(quiet, false));
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, KaNuvHttp::Dispatcher::Options().SetAuthenticationMethod(2)));
    // Only the second server is recorded: adding with false registers nothing, while the options
    // select method 2 on path "/".
    EXPECT_EQ(recording.Calls(), (std::vector<RecordingRegistration::Call>{{"/", server.GetPort(), 2}}));
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&handler);
}

}  // namespace
