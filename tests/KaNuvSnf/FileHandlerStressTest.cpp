#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/support/SnfTestSupport.h"

namespace {

using KaNuvSnf::FileHandler;

class FileHandlerStressTest : public KaNuvSnfTest::DirFixture {};

// Paths handed out from many threads at once are all different, and no directory gets more than
// its share of bodies.
TEST_F(FileHandlerStressTest, ConcurrentCallersGetDistinctPathsWithinTheDirectoryBound) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    constexpr int Threads = 8;
    constexpr int PerThread = 200;
    std::vector<std::vector<std::string>> got(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                const unsigned int rid = static_cast<unsigned int>(t * PerThread + i + 1);
                const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
                got[t].push_back(path.Std());
                if (i % 10 == 0) {
                    const std::string directory = std::filesystem::path(path.Std()).parent_path().string();
                    handler.FileRemoved(KaPaxStr::String_t(directory));
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> all;
    std::map<std::string, int> perDirectory;
    for (const auto& list : got) {
        for (const std::string& p : list) {
            EXPECT_TRUE(all.insert(p).second) << p;
            ++perDirectory[std::filesystem::path(p).parent_path().string()];
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(Threads * PerThread));
    for (const auto& [directory, count] : perDirectory) {
        EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
        // FileRemoved lowers a count, so a directory may take a few more than 255 names in all.
        EXPECT_LE(count, FileHandler::MaxBodiesPerDirectory + PerThread * Threads / 10) << directory;
    }
}

// With SYNC_FILES_ON_FLUSH body names are made ahead in batches; callers from many threads, each
// with its own IDs (so that batches are missed and dropped all the time), completing and removing
// bodies meanwhile, still get distinct paths, and a body written under a path handed out is never
// taken away by a dropped batch.
TEST_F(FileHandlerStressTest, NamesMadeAheadServeConcurrentCallersWithoutLosingABody) {
    KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    constexpr int Threads = 8;
    constexpr int PerThread = 40;
    std::vector<std::vector<std::string>> kept(Threads);
    std::vector<std::thread> threads;
    std::set<std::string> all;
    std::mutex allMutex;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                const unsigned int rid = static_cast<unsigned int>(t * PerThread + i + 1);
                const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
                {
                    std::lock_guard<std::mutex> lock(allMutex);
                    EXPECT_TRUE(all.insert(path.Std()).second) << path.Std();
                }
                KaPaxIo::OutputStream_t out = handler.CreateBodyStream(path, handler.RelativePath(path));
                out.Write("body", 4);
                out.Close();
                handler.SyncBodyDirectory(path);
                if (i % 3 == 0) {
                    EXPECT_TRUE(handler.RemoveBody(path));
                } else {
                    kept[t].push_back(path.Std());
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& list : kept)
        for (const std::string& p : list) EXPECT_EQ(std::filesystem::file_size(p), 4u) << p;
}

// Bodies handed to the remover by several threads while others take paths again and again under the
// same request IDs (as after a clear), and WaitForRemovals runs meanwhile: every body written under
// a path handed out, and not given away since, is still there, and every one given away is gone
// after the last wait.
TEST_F(FileHandlerStressTest, TheRemoverNeverTakesABodyWrittenUnderAPathHandedOutAgain) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    constexpr int Threads = 4;
    constexpr int Rounds = 60;
    constexpr unsigned int IdsPerThread = 6;
    std::mutex idMutex;  // one caller per ID at a time, as the request store's lock makes it
    std::vector<std::vector<std::string>> kept(Threads);
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (!done.load()) {
            handler.WaitForRemovals();
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                std::vector<std::string> paths;
                for (unsigned int i = 1; i <= IdsPerThread; ++i) {
                    const unsigned int rid = static_cast<unsigned int>(t) * IdsPerThread + i;
                    std::lock_guard<std::mutex> lock(idMutex);
                    const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
                    KaNuvSnfTest::WriteFile(path.Std(), std::to_string(round));
                    paths.push_back(path.Std());
                }
                for (const std::string& p : paths) EXPECT_EQ(KaNuvSnfTest::ReadFile(p), std::to_string(round)) << p;
                if (round + 1 < Rounds) {
                    for (const std::string& p : paths) handler.RemoveBodyLater(KaPaxStr::String_t(p));
                } else {
                    kept[t] = paths;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    waiter.join();
    handler.WaitForRemovals();
    std::set<std::string> keptAll;
    for (const auto& list : kept)
        for (const std::string& p : list) {
            EXPECT_EQ(KaNuvSnfTest::ReadFile(p), std::to_string(Rounds - 1)) << p;
            keptAll.insert(p);
        }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
        if (entry.is_regular_file()) {
            EXPECT_TRUE(keptAll.count(entry.path().string())) << entry.path();
        }
}

}  // namespace
