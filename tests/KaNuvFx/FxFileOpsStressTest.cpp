// Uploads of one name at once while downloads of it run: the name always holds one whole
// version, and ends with one of those uploaded.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvFx/support/FxServerFixture.h"

namespace {

using KaNuvFxTest::ReadFile;
using KaNuvFxTest::WriteFile;

class FxFileOpsStressTest : public KaNuvFxTest::FxServerFixture {};

constexpr int Uploads = 10;
constexpr int Downloads = 16;
constexpr size_t VersionBytes = 64 * 1024;

std::string Version(int i) { return std::string(VersionBytes, static_cast<char>('A' + i)); }

TEST_F(FxFileOpsStressTest, ConcurrentUploadsOfOneNameLeaveOneWholeVersion) {
    // Uploads land where downloads read.
    config.SetAttrValue("FX_UPLOAD_DIRECTORY", base.c_str());
    MountNew();
    WriteFile(base + "/shared", Version(Uploads));
    std::set<std::string> versions;
    for (int i = 0; i <= Uploads; ++i) versions.insert(Version(i));

    std::atomic<int> stored{0}, whole{0}, broken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Uploads; ++i) {
        threads.emplace_back([&, i] {
            const KaNuvRpcTest::RawAnswer a = Exchange(Put("/nuvfxserver/shared", Version(i)), false);
            if (a.status == 200) ++stored;
        });
    }
    for (int i = 0; i < Downloads; ++i) {
        threads.emplace_back([&] {
            const KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/shared"), false);
            ++(a.status == 200 && versions.count(a.body) == 1 ? whole : broken);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stored.load(), Uploads);
    EXPECT_EQ(whole.load(), Downloads);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(versions.count(ReadFile(base + "/shared")), 1u);
    EXPECT_NE(ReadFile(base + "/shared"), Version(Uploads));
}

}  // namespace
