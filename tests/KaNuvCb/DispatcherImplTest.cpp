/*
 * Each test runs twice: once with the dispatcher in pipelining mode and once with an empty mode
 * configuration, named SocketSets. Each time the test registers two path handlers, points
 * SERVER_PORT at a FakeBroker and checks which requests reach the broker. Registered reads the
 * recorded Register requests, checks the protocol and port lines of each and returns their paths.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvCbTest::Answer;
using KaNuvCbTest::BrokerRequest;
using KaNuvCbTest::FakeBroker;
using KaNuvCbTest::LineValue;

// Answers 200 under its path.
class PathHandler : public KaNuvHttp::URIHandler {
public:
    explicit PathHandler(const char* path) : path_(path) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        // Any request to the handler gets 200 with an empty body.
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(0);
        response.Close();
    }
    const char* GetURI() override { return path_; }

private:
    const char* path_;
};

// A dispatcher of both modes serving two handlers on one server.
class DispatcherImplTest : public KaNuvCbTest::CbFixture, public testing::WithParamInterface<bool> {
protected:
    KaNuvHttp::Dispatcher MakeDispatcher() {
        KaPaxConfig::Configuration_t mode;
        // A false parameter leaves the mode configuration empty.
        if (GetParam()) mode.SetAttrValue("OPTIMIZATION", "pipelining");
        KaNuvHttp::Dispatcher dispatcher(mode, true, false);
        dispatcher.Register(&a);
        dispatcher.Register(&b);
        return dispatcher;
    }
    static std::set<std::string> Registered(FakeBroker& broker, int port) {
        std::set<std::string> paths;
        for (const auto& r : broker.Requests()) {
            if (r.method != "Register") continue;
            EXPECT_EQ(LineValue(r.fileText, "Protocol"), "HTTPS");
            EXPECT_EQ(LineValue(r.fileText, "Port"), std::to_string(port));
            paths.insert(r.path);
        }
        return paths;
    }

    PathHandler a{"/alpha/"};
    // The dispatcher keeps its paths with a final "/".
    PathHandler b{"/beta"};
};

TEST_P(DispatcherImplTest, AddingAServerRegistersEveryPathOnlyWhenAsked) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(200); });
    SetCb("SERVER_PORT", std::to_string(broker.Port()));
    KaNuvHttp::Dispatcher dispatcher = MakeDispatcher();
    KaNuvHttp::HttpServer quiet = KaNuvServerTest::MakeServer();
    // Added with false, the server registers nothing, so the broker stays at zero requests.
    ASSERT_TRUE(dispatcher.AddServer(quiet, false));
    EXPECT_EQ(broker.Requests().size(), 0u);
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    // Added with true, both handler paths are registered with this server's port.
    ASSERT_TRUE(dispatcher.AddServer(server, true));
    EXPECT_EQ(Registered(broker, server.GetPort()), (std::set<std::string>{"/alpha/", "/beta/"}));
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&a);
    dispatcher.Deregister(&b);
}

TEST_P(DispatcherImplTest, RegisterWithCbReachesTheBrokerForEveryServer) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(200); });
    SetCb("SERVER_PORT", std::to_string(broker.Port()));
    KaNuvHttp::Dispatcher dispatcher = MakeDispatcher();
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    // The path "/gamma" is sent as given, with no slash added. The authentication method 2 shows
    // as the line Authenticate=2, and it is the only request because the server was added with
    // false.
    dispatcher->RegisterWithCb(KaPaxArray::CharArray_t("/gamma"),
                               KaNuvHttp::Dispatcher::Options().SetAuthenticationMethod(2));
    ASSERT_EQ(broker.Requests().size(), 1u);
    EXPECT_EQ(broker.Requests()[0].path, "/gamma");
    EXPECT_EQ(LineValue(broker.Requests()[0].fileText, "Authenticate"), "2");
    EXPECT_EQ(LineValue(broker.Requests()[0].fileText, "Port"), std::to_string(server.GetPort()));
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(&a);
    dispatcher.Deregister(&b);
}

INSTANTIATE_TEST_SUITE_P(Modes, DispatcherImplTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    // These names become the suffixes of the test names.
    return info.param ? "Pipelining" : "SocketSets";
});

}  // namespace
