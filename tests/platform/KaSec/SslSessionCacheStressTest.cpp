// Eight threads connect over and over to loopback TLS servers of one setting under one
// peer name, taking and storing sessions of one client context at once, while another
// thread forgets them now and then: every connection keeps its peer IDs, some resume,
// and the cache stays within its bound. Run in the ThreadSanitizer build too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaSecSsl/SslContextCache.h"
#include "KaSecSsl/SslSessionCache.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecSsl::SslContextCache;
using KaSecSsl::SslSessionCache;
using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;

constexpr int Threads = 8;
constexpr int ConnectionsPerThread = 25;
// Bound of the whole run, on a busy machine and under ThreadSanitizer.
constexpr auto RunLimit = std::chrono::seconds(120);

TEST(SslSessionCacheStressTest, ConnectionsFromEightThreadsShareTheSessionsOfOneContext) {
    SslContextCache::Clear();
    TestPki pki;
    const TestPki::Node server = pki.Issue("core-stress-server");
    const TestPki::Node client = pki.Issue("core-stress-client");
    Options serverOptions;
    serverOptions.SetOwnCertificate(server.certificateFile, server.keyFile, "")
        .SetTrustedCertificatesFilename(pki.GetCaFile())
        .SetClientVerificationMode(KaSecSsl::SslConnection::ClientVerificationMode::RequireCertificate);
    Options clientOptions;
    clientOptions.SetOwnCertificate(client.certificateFile, client.keyFile, "")
        .SetTrustedCertificatesFilename(pki.GetCaFile());

    const auto deadline = std::chrono::steady_clock::now() + RunLimit;
    std::atomic<int> connected{0};
    std::atomic<int> reused{0};
    std::atomic<int> wrongIds{0};
    std::atomic<int> failed{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ConnectionsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
                try {
                    KaSecTest::TcpPair pair = KaSecTest::MakeTcpPair();
                    KaSecTest::HandshakeResult r = KaSecTest::RunHandshake(pair, clientOptions, serverOptions);
                    if (!r.client || !r.server) {
                        ++failed;
                        continue;
                    }
                    if (r.client->GetPeerId().Std() != "core-stress-server" ||
                        r.server->GetPeerId().Std() != "core-stress-client")
                        ++wrongIds;
                    // The byte brings the server's ticket along.
                    r.server->GetOutputStream().Write("s", 1);
                    r.server->GetOutputStream().Flush();
                    if (KaSecTest::ReadExactly(r.client->GetInputStream(), 1) != "s") ++failed;
                    reused += r.client->IsSessionReused() ? 1 : 0;
                    ++connected;
                    r.client->Close();
                    r.server->Close();
                } catch (...) {
                    ++failed;
                }
            }
        });
    }
    std::thread forgetter([&] {
        for (int i = 0; i < 20 && running.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SslContextCache::ForgetClientSessions();
        }
    });
    for (std::thread& t : threads) t.join();
    running = false;
    forgetter.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrongIds.load(), 0);
    EXPECT_EQ(connected.load(), Threads * ConnectionsPerThread) << "the run reached its time limit";
    EXPECT_GT(reused.load(), 0);
    EXPECT_LE(SslContextCache::Get(false, clientOptions)->sessions.Size(), SslSessionCache::MaxSessionsPerPeer);
}

}  // namespace
