// One file-transfer client shared by threads that download and upload at once: every transfer
// ends "OK" with the whole file; in the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvFx/FxClient.h"
#include "KaNuvFx/support/FxStallPeer.h"

namespace {

using KaNuvFx::FxClient;

// Eight threads each run six rounds of one download and one upload through a single const client
// toward one peer. The counters afterwards show whether any transfer failed or came back garbled.
TEST(FxClientStressTest, ThreadsShareOneClient) {
    constexpr int Threads = 8;
    constexpr int Rounds = 6;
    // The process id in the name keeps parallel runs of this test apart.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kanuv-fxclient-stress-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::string content(100000, '\0');
    // The value depends on the position, so a shifted or repeated block would not match. For
    // example, i=300 gives 2100+1 = 2101, which truncates to 53.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
    std::ofstream(dir + "/src", std::ios::binary) << content;
    KaNuvFxTest::FxStallPeer peer;
    peer.SetFile(content);
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("NUV_SERVER", "false");
    config.SetAttrValue("APP_NAME", "fxclientstress");
    config.SetAttrValue("RESPONSE_TIMEOUT", "30");
    const FxClient client(config);
    const KaPaxNet::URI_t uri(peer.Url().c_str());
    std::atomic<int> ok{0}, whole{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own download target, so one thread never reads another thread's
            // bytes.
            const std::string local = dir + "/got" + std::to_string(t);
            for (int r = 0; r < Rounds; ++r) {
                // Exceptions are swallowed, so a failed transfer shows up only as a missing count
                // below.
                try {
                    if (std::string(client
                                        .GetFile(KaPaxStr::String_t("f"), KaPaxStr::String_t(local.c_str()), uri,
                                                 FxClient::Options())
                                        .GetMsg()) == "OK")
                        ++ok;
                    std::ifstream in(local, std::ios::binary);
                    std::stringstream all;
                    all << in.rdbuf();
                    if (all.str() == content) ++whole;
                    if (std::string(client
                                        .PutFile(KaPaxStr::String_t((dir + "/src").c_str()), KaPaxStr::String_t("f"),
                                                 uri, FxClient::Options())
                                        .GetMsg()) == "OK")
                        ++ok;
                } catch (...) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each round should give two "OK" results, one for the download and one for the upload: 2 * 8
    // * 6 = 96.
    EXPECT_EQ(ok, 2 * Threads * Rounds);
    EXPECT_EQ(whole, Threads * Rounds);
    // Every upload sends the whole source file, so the peer should end up holding exactly content.
    EXPECT_EQ(peer.File(), content);
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing if removal fails.
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
