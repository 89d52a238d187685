// Many requests on one file at once: ten uploads of one name with different contents and
// sixteen downloads of it, with a notify handler asked by all of them and the status read
// meanwhile. Each download gets one whole version; the file ends as one uploaded version.
// Servers started on the temporary directory while uploads run remove none of their files.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvFx/FxServer.h"
#include "KaNuvFx/support/FxServerFixture.h"
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvFxTest::FxServerFixture;

constexpr int Uploads = 10;
constexpr int Downloads = 16;
constexpr size_t VersionBytes = 64 * 1024;
// A download that meets the moment between a target's removal and its replacement asks again.
constexpr int MaxDownloadTries = 200;

std::string Version(int i) { return std::string(VersionBytes, static_cast<char>('a' + i)); }

class FxServerStressTest : public FxServerFixture {};

TEST_F(FxServerStressTest, ConcurrentUploadsOfOneNameLeaveOneWholeVersionAndDownloadsReadWholeVersions) {
    KaNuvFxTest::RecordingHandler handler;
    KaNuvFx::FxServer server = MountNew();
    server.SetNotifyHandler(&handler);
    KaNuvFxTest::WriteFile(upload + "/shared.bin", Version(Uploads));
    // Downloads read the upload directory's file.
    config.SetAttrValue("FX_BASE_DIRECTORY", upload.c_str());
    KaNuvFx::FxServer reader = MountNew(KaNuvFx::FxServer::Options().SetBasePath("/reader/"));
    reader.SetNotifyHandler(&handler);

    std::atomic<bool> go{false};
    std::vector<int> putStatus(Uploads, 0);
    std::vector<std::string> getFailure(Downloads);
    std::vector<std::thread> threads;
    for (int i = 0; i < Uploads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            putStatus[i] = Exchange(Put("/nuvfxserver/shared.bin", Version(i)), false).status;
        });
    }
    for (int i = 0; i < Downloads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            for (int tries = 0; tries < MaxDownloadTries; ++tries) {
                const KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/reader/shared.bin"), false);
                if (a.status == 404) continue;
                if (a.status != 200) {
                    getFailure[i] = "status " + std::to_string(a.status);
                } else if (a.body.size() != VersionBytes ||
                           a.body.find_first_not_of(a.body.empty() ? 'x' : a.body[0]) != std::string::npos) {
                    getFailure[i] = "a body of " + std::to_string(a.body.size()) + " bytes that is no whole version";
                }
                return;
            }
            getFailure[i] = "no version after every try";
        });
    }
    go.store(true);
    // The status is read while the requests run.
    for (int i = 0; i < 50; ++i) EXPECT_GE(server.GetStatus()->GetRequestsInProgress(), 0);
    for (std::thread& t : threads) t.join();

    std::set<char> stored;
    for (int i = 0; i < Uploads; ++i) {
        // An upload that found the target gone between its look and its removal is refused.
        EXPECT_TRUE(putStatus[i] == 200 || putStatus[i] == 500) << putStatus[i];
        if (putStatus[i] == 200) stored.insert(static_cast<char>('a' + i));
    }
    EXPECT_FALSE(stored.empty());
    for (int i = 0; i < Downloads; ++i) EXPECT_EQ(getFailure[i], "") << i;
    const std::string final = KaNuvFxTest::ReadFile(upload + "/shared.bin");
    ASSERT_EQ(final.size(), VersionBytes);
    EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
    EXPECT_EQ(stored.count(final[0]), 1u) << final[0];
    // A reply can arrive before its request has left the count.
    for (KaNuvFx::FxServer* s : {&server, &reader})
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return s->GetStatus()->GetRequestsInProgress() == 0; }, 10000));
    EXPECT_GE(static_cast<int>(handler.Questions().size()), Uploads + Downloads);
    server.Close();
    reader.Close();
    // The servers outlive this test, and a server closed while a request runs detaches its
    // handler only when that request ends: the handler leaves them before it goes.
    server.SetNotifyHandler(nullptr);
    reader.SetNotifyHandler(nullptr);
}

// Each start looks through the temporary directory for leftovers while uploads make, fill and
// move their temporary files (new ones and appends' targets moved aside): every upload is stored
// whole, and no start takes a running upload's file for a leftover.
TEST_F(FxServerStressTest, StartsBesideRunningUploadsRemoveNoneOfTheirFiles) {
    constexpr int Uploaders = 6;
    constexpr int Rounds = 8;
    // Starts go on while uploads run, at most this many.
    constexpr int MaxStarts = 2000;
    KaNuvServerTest::LogCapture log;
    MountNew();
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::vector<std::string> failure(Uploaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < Uploaders; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            const std::string name = "/nuvfxserver/u" + std::to_string(i);
            for (int round = 0; round < Rounds && failure[i].empty(); ++round) {
                const int put = Exchange(Put(name, Version(i)), false).status;
                const int append = Exchange(Put(name + "?Append", Version(i)), false).status;
                if (put != 200 || append != 200)
                    failure[i] =
                        "round " + std::to_string(round) + ": " + std::to_string(put) + ", " + std::to_string(append);
            }
        });
    }
    go.store(true);
    int starts = 0;
    for (; starts < MaxStarts && finished.load() < Uploaders; ++starts) {
        const KaNuvFx::FxServer started(config, KaNuvFx::FxServer::Options());
    }
    EXPECT_GT(starts, 0);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < Uploaders; ++i) {
        EXPECT_EQ(failure[i], "") << i;
        EXPECT_TRUE(KaNuvFxTest::ReadFile(upload + "/u" + std::to_string(i)) == Version(i) + Version(i)) << i;
    }
    EXPECT_EQ(log.Count(1060), 0) << log.All();
    EXPECT_EQ(log.Count(1061), 0) << log.All();
}

}  // namespace
