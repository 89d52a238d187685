/*
 * Eight threads forward bodies through one shared HttpForwarder while another thread keeps calling
 * ReleaseConnections on its pooled connections. The fixture gives each test a fresh temporary
 * directory with an snfd0 subdirectory to hold body files, and removes it afterwards. The test
 * expects every forward to succeed and the target to receive each thread's body exactly once per
 * round.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvSnf/HttpForwarder.h"
#include "KaNuvSnf/support/SnfTargetPeer.h"
#include "KaNuvSnf/support/SnfTestSupport.h"

using KaNuvSnf::HttpForwarder;
using KaNuvSnf::IForward;
using KaPaxStr::String_t;

namespace {

class HttpForwarderStressTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        dir_ = KaNuvSnfTest::MakeTempDir("kanuv-fwd-stress");
        std::filesystem::create_directory(dir_ + "/snfd0");
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing in teardown, so
        // ClientFixture::TearDown still runs.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        ClientFixture::TearDown();
    }
    std::string dir_;
};

// Queue workers and direct sends share one forwarder: each call works on its own request, the
// pooled connections are shared, and idle ones are closed under their feet.
TEST_F(HttpForwarderStressTest, ThreadsForwardAtOnceWhileIdleConnectionsAreReleased) {
    constexpr int Threads = 8;
    constexpr int Rounds = 12;
    KaNuvSnfTest::TargetPeer target("204 No Content");
    const String_t path((dir_ + "/").c_str());
    std::vector<std::string> bodies;
    for (int t = 0; t < Threads; ++t) {
        // Each thread's body has its own length and letter, so the target's bodies can be told
        // apart by thread; thread 2, for example, gets 2954 'c' characters.
        bodies.push_back(std::string(1000 + t * 977, static_cast<char>('a' + t)));
        KaNuvSnfTest::StoreBodyFile(path, String_t(("snfd0/snf" + std::to_string(t + 1)).c_str()), bodies.back());
    }
    HttpForwarder forwarder(MakeClient(true));
    forwarder.SetContentType(KaPaxArray::CharArray_t("application/x-snf"));
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // The releaser loops until every sender is done, so idle connections can be closed while other
    // threads are in the middle of forwards.
    std::thread releaser([&] {
        while (!done) {
            forwarder.ReleaseConnections();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t) {
        senders.emplace_back([&, t] {
            const String_t name(("snfd0/snf" + std::to_string(t + 1)).c_str());
            const std::string& body = bodies[t];
            const KaNuvSnf::SnfOutputRequest::Options options;
            for (int i = 0; i < Rounds; ++i) {
                int result;
                // Rounds rotate among the stored file, raw buffer and byte-array variants, four
                // rounds each. The file variant's keep flag is true only at i = 0 and 6.
                switch (i % 3) {
                    case 0: result = forwarder.Forward(target.Uri(), path, name, i % 2 == 0, options); break;
                    case 1:
                        result =
                            forwarder.Forward(target.Uri(), body.data(), static_cast<int>(body.size()), true, options);
                        break;
                    default:
                        result = forwarder.Forward(target.Uri(),
                                                   KaPaxArray::CharArray_t(body.data(), static_cast<int>(body.size())),
                                                   false, options);
                }
                if (result != IForward::SNF_FW_SUCCEEDED) ++failures;
            }
        });
    }
    for (auto& s : senders) s.join();
    // The flag is set only after all senders have joined, so the releaser overlaps every forward.
    done = true;
    releaser.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> received = target.Bodies();
    // 8 threads × 12 rounds gives 96 bodies, each delivered once.
    ASSERT_EQ(received.size(), static_cast<size_t>(Threads * Rounds));
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(std::count(received.begin(), received.end(), bodies[t]), Rounds) << t;
}

}  // namespace
