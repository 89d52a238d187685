// The establisher's operations from many threads at once while its workers open, lose and re-open
// channels: run in the ThreadSanitizer build too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRc/RACEstablisher.h"
#include "KaNuvRc/RACEstablisherEx.h"
#include "KaNuvRc/RACEstablisherFactory.h"
#include "KaNuvRc/RACEstablisherThread.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvRc/support/StallingProxy.h"
#include "KaNuvRc/support/TcpGate.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "platform/KaSec/TestPki.h"
#include "support/ThreadCount.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each worker thread runs up to RoundsPerThread rounds, stopping earlier once TimeLimit has
// passed.
constexpr int Threads = 8;
constexpr int RoundsPerThread = 200;
constexpr auto TimeLimit = std::chrono::seconds(20);

// Eight threads mix status changes, retries, reports, reloads, gate toggling and dropped channels
// while up to three workers keep channels going through the proxy directly and through the gate.
TEST(RACEstablisherStressTest, OperationsFromEightThreadsWhileChannelsOpenAndBreak) {
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node nodeCert = pki.Issue("stress-node");
    const KaSecTest::TestPki::Node proxyCert = pki.Issue("stress-proxy");
    KaNuvRcTest::RcProxySettings settings;
    settings.certificateFile = proxyCert.certificateFile;
    settings.keyFile = proxyCert.keyFile;
    settings.caFile = pki.GetCaFile();
    auto proxy = std::make_unique<KaNuvRcTest::RcProxy>(settings);
    // A second way to the same proxy that resets every other connection.
    KaNuvRcTest::TcpGate gate(proxy->Port());

    // Shortens the workers' back-off for this test. It is set back to 0 at the end, so later tests
    // see the normal value.
    KaNuvRc::RACEstablisherThread::SetBackOffStepForTests(20);
    KaNuvHttp::HttpServer server =
        KaNuvServerTest::MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", nodeCert.certificateFile},
                                     {"SSL_PRIVATE_KEY_FILENAME", nodeCert.keyFile},
                                     {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}},
                                    "rcstressnode");
    auto dispatcher = std::make_unique<KaNuvHttp::Dispatcher>(KaPaxConfig::Configuration_t(), true, false);
    dispatcher->AddServer(server, false);
    const std::string direct = "127.0.0.1:" + std::to_string(proxy->Port());
    const std::string gated = "127.0.0.1:" + std::to_string(gate.Port());
    KaPaxConfig::Configuration_t rc;
    rc.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
    rc.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
    // Entries are separated by ';'. The first two reach the same proxy, named after the host's
    // certificate, and the third points at port 1 of the loopback address.
    rc.SetAttrValue("RC_CHANNELS", (direct + ",stress-proxy;" + gated + ",stress-proxy;127.0.0.1:1").c_str());
    rc.SetAttrValue("RC_MAX_WORKER_THREADS", "3");
    rc.SetAttrValue("RC_MIN_WORKER_THREADS", "1");
    rc.SetAttrValue("RETRY_INTERVAL", "1");
    server->RcProxyConfigUpdated(rc);
    // The ASSERT below waits up to 60 s for the proxy to record a first channel before the threads
    // start.
    std::unique_ptr<KaNuvRc::RACEstablisher> establisher(KaNuvRc::RACEstablisherFactory::Create(*dispatcher, server));
    establisher->Establish();
    // One channel has opened before the operations start.
    ASSERT_TRUE(proxy->WaitRecords(1, std::chrono::seconds(60)));

    // The server's loopback address and port, as passed to DropChannel.
    const std::string nodeKey = "127.0.0.1:" + std::to_string(server.GetPort());
    const auto deadline = Clock::now() + TimeLimit;
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < RoundsPerThread && Clock::now() < deadline; ++i) {
                // (t + i) % 6 spreads the six operations over threads and rounds. For example, t =
                // 2 and i = 3 gives 5, the default branch.
                switch ((t + i) % 6) {
                    case 0: {
                        KaNuvHttp::RcStatusEntry broken;
                        broken.state = static_cast<int>(KaNuvRc::RCProxyStatus::Pending);
                        broken.text = KaPaxArray::CharArray_t("CONNECTION BROKEN");
                        // Odd rounds break the direct channel and even rounds the gated one.
                        // Establish runs again only when the status was accepted.
                        const std::string key = (i % 2) ? direct : gated;
                        if (establisher->SetRCChannelStatus(KaPaxStr::String_t(key.c_str()), broken))
                            establisher->Establish();
                        break;
                    }
                    case 1: (void)establisher->RetryFailedRAChannels(); break;
                    case 2: {
                        KaPaxIo::CharArrayOutputStream_t out;
                        establisher->GetRCProxyListInfo(out, false, (i % 2) == 0);
                        // reports counts non-empty reports, and the check after the joins needs at
                        // least one.
                        if (out.GetLength() > 0) ++reports;
                        break;
                    }
                    case 3: establisher->ReloadConfig(); break;
                    case 4:
                        // The gate is closed in one round out of three, when i % 3 is 0.
                        gate.SetOpen((i % 3) != 0);
                        (void)establisher->GetRCChannelStatus(KaPaxStr::String_t(direct.c_str()));
                        break;
                    default:
                        // The proxy drops the node's channel now and then.
                        if (i % 5 == 0) (void)proxy->DropChannel(nodeKey);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        break;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(reports.load(), 0);

    const auto start = Clock::now();
    // Stop must end all workers within 15 s, even with the churn just before.
    establisher->Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    // The static_cast relies on the factory's object being a RACEstablisherEx.
    EXPECT_EQ(static_cast<KaNuvRc::RACEstablisherEx*>(establisher.get())->GetWorkerCount(), 0);
    establisher.reset();
    dispatcher->RemoveAllServers();
    KaNuvRc::RACEstablisherThread::SetBackOffStepForTests(0);
    // Waits up to 10 s until no thread with the "RACEstablisherThread " prefix is left.
    EXPECT_TRUE(KaNuvTest::ThreadsNamedEnded("RACEstablisherThread ", 0, std::chrono::seconds(10)));
}

// Stops that come at every moment of attempts that proxies hold (one says nothing, one trickles, one
// refuses): each Stop cuts the attempts under way and returns within its bound, with no worker left.
TEST(RACEstablisherStressTest, StopsAtEveryMomentOfAttemptsThatProxiesHold) {
    // Each round makes a new establisher and stops it after round * 25 ms: 0, 25, ... up to 275
    // ms.
    constexpr int Rounds = 12;
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node nodeCert = pki.Issue("stall-node");
    KaNuvRcTest::StallingProxy silent(false);
    KaNuvRcTest::StallingProxy trickling(true);
    // RESPONSE_TIMEOUT of 60 gives the minute for which the stalling proxies can hold an attempt.
    KaNuvHttp::HttpServer server =
        KaNuvServerTest::MakeServer({{"SSL_OWN_CERTIFICATE_FILENAME", nodeCert.certificateFile},
                                     {"SSL_PRIVATE_KEY_FILENAME", nodeCert.keyFile},
                                     {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()},
                                     {"RESPONSE_TIMEOUT", "60"}},
                                    "rcstallnode");
    auto dispatcher = std::make_unique<KaNuvHttp::Dispatcher>(KaPaxConfig::Configuration_t(), true, false);
    dispatcher->AddServer(server, false);
    KaPaxConfig::Configuration_t rc;
    rc.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.2");
    rc.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
    // One silent proxy, one trickling proxy and port 1 of the loopback address.
    rc.SetAttrValue("RC_CHANNELS", ("127.0.0.1:" + std::to_string(silent.Port()) +
                                    ";127.0.0.1:" + std::to_string(trickling.Port()) + ";127.0.0.1:1")
                                       .c_str());
    rc.SetAttrValue("RC_MAX_WORKER_THREADS", "3");
    rc.SetAttrValue("RETRY_INTERVAL", "1");
    server->RcProxyConfigUpdated(rc);
    for (int round = 0; round < Rounds; ++round) {
        std::unique_ptr<KaNuvRc::RACEstablisher> establisher(
            KaNuvRc::RACEstablisherFactory::Create(*dispatcher, server));
        establisher->Establish();
        // From before the first connection to well inside the held attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 25));
        const auto start = Clock::now();
        establisher->Stop();
        // Far below the minute of the response time-out that holds the attempts.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "round " << round;
        EXPECT_EQ(static_cast<KaNuvRc::RACEstablisherEx*>(establisher.get())->GetWorkerCount(), 0);
    }
    // At least one stalling proxy accepted a connection, so some Stop really did cut a held
    // attempt.
    EXPECT_GT(silent.Accepted() + trickling.Accepted(), 0);
    dispatcher->RemoveAllServers();
    EXPECT_TRUE(KaNuvTest::ThreadsNamedEnded("RACEstablisherThread ", 0, std::chrono::seconds(10)));
}

}  // namespace
