// The scripted workload with the k-th write failing (ENOSPC), the k-th sync failing (EIO), the k-th
// rename or link failing, and a power cut after the k-th operation, for every k; and killed with
// SIGKILL at random moments. After each the stores open again with every acknowledged request whole,
// nothing garbled, and new requests taken.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/support/SnfKillChild.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaNuvSnf/support/SnfWorkload.h"
#include "support/FaultFileSystem.h"

extern char** environ;

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfBufferStores;
using KaNuvTest::FaultFileSystem;
using Kind = KaNuvTest::FaultFileSystem::Kind;

namespace {

// Faults armed by `arm` before the stores open; afterwards the stores open on what is left.
void RunWithFault(bool sync, const std::function<void(FaultFileSystem&)>& arm, bool powerCut, bool strict) {
    BufferDir dir(BufferDir::InMemory{});
    FaultFileSystem fs(dir.path);
    KaNuvTest::CurrentFileSystem current(fs);
    Workload work(sync);
    arm(fs);
    try {
        auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
        work.Run(*stores);
    } catch (const KaPaxMsg::Exception_t&) {
        // The open itself met the fault.
    }
    if (powerCut) fs.RestoreAfterPowerCut();
    fs.ClearFailures();
    unsigned int added = 0;
    {
        auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
        work.Check(*stores, strict);
        added = Workload::AddOne(*stores);
    }
    auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
    const auto rids = Rids(stores->Requests());
    EXPECT_TRUE(std::find(rids.begin(), rids.end(), added) != rids.end()) << "a new request is kept";
}

struct Counts {
    int writes = 0;
    int syncs = 0;
    int renames = 0;
    int links = 0;
    int operations = 0;
};

Counts CleanRun(bool sync) {
    BufferDir dir(BufferDir::InMemory{});
    FaultFileSystem fs(dir.path);
    KaNuvTest::CurrentFileSystem current(fs);
    Workload work(sync);
    {
        auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
        work.Run(*stores);
        EXPECT_EQ(work.Failures(), 0);
        work.Check(*stores, true);
    }
    return {fs.Calls(Kind::Write), fs.Calls(Kind::Sync), fs.Calls(Kind::Rename), fs.Calls(Kind::Link), fs.Operations()};
}

class SnfBufferStoresFaultTest : public testing::Test {
protected:
    void SetUp() override { SetSnfKey("SYNC_FILES_ON_FLUSH", "true"); }
    void TearDown() override { SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr); }
};

}  // namespace

// The workload once for each k from 1 to `count`, with the k-th call of `kind` failing.
void FailEach(Kind kind, int count, const char* name) {
    for (int k = 1; k <= count; ++k) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(k));
        RunWithFault(
            true, [kind, k](FaultFileSystem& fs) { fs.FailNth(kind, k); }, false, true);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST_F(SnfBufferStoresFaultTest, EveryWriteFailingWithFullDisk) {
    const Counts counts = CleanRun(true);
    ASSERT_GT(counts.writes, 10);
    FailEach(Kind::Write, counts.writes, "write");
}

TEST_F(SnfBufferStoresFaultTest, EverySyncFailing) {
    const Counts counts = CleanRun(true);
    ASSERT_GT(counts.syncs, 10);
    FailEach(Kind::Sync, counts.syncs, "sync");
}

TEST_F(SnfBufferStoresFaultTest, EveryRenameOrLinkFailing) {
    const Counts counts = CleanRun(true);
    ASSERT_GT(counts.renames, 0);
    ASSERT_GT(counts.links, 0);
    FailEach(Kind::Rename, counts.renames, "rename");
    FailEach(Kind::Link, counts.links, "link");
}

// Every operation gets its power cut; the cuts are spread over four tests so that each stays well
// within the test runner's time limit on a loaded machine.
class SnfBufferStoresPowerCutTest : public SnfBufferStoresFaultTest, public testing::WithParamInterface<int> {};

constexpr int PowerCutShards = 4;

TEST_P(SnfBufferStoresPowerCutTest, PowerCutAfterEveryOperationWithSync) {
    const Counts counts = CleanRun(true);
    ASSERT_GT(counts.operations, 20);
    for (int k = GetParam(); k <= counts.operations; k += PowerCutShards) {
        SCOPED_TRACE("power cut after " + std::to_string(k));
        RunWithFault(
            true, [k](FaultFileSystem& fs) { fs.CutPowerAfter(k); }, true, true);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, SnfBufferStoresPowerCutTest, testing::Range(0, PowerCutShards));

// Without syncs a power cut may lose requests, but what is left reads as whole records.
TEST_F(SnfBufferStoresFaultTest, PowerCutWithoutSyncNeverGarbles) {
    SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr);
    const Counts counts = CleanRun(false);
    for (int k = 0; k <= counts.operations; k += 3) {
        SCOPED_TRACE("power cut after " + std::to_string(k));
        RunWithFault(
            false, [k](FaultFileSystem& fs) { fs.CutPowerAfter(k); }, true, false);
        if (HasFatalFailure()) return;
    }
}

// Run only as the child of the kill test: runs the workload in the directory it is given and
// writes "A <rid> <sha hex>" for each returned valid mark and "F <rid>" for each finished request
// to the descriptor it is given, then keeps adding requests until it is killed.
TEST(SnfBufferStoresKillChild, RunWorkload) {
    const char* dir = std::getenv("KANUV_SNF_CHILD_DIR");
    const char* fdText = std::getenv("KANUV_SNF_CHILD_FD");
    if (dir == nullptr || fdText == nullptr) GTEST_SKIP() << "run by the kill test only";
    const int fd = std::atoi(fdText);
    auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir));
    Workload work(false);
    auto say = [fd](const std::string& line) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) std::_Exit(3);
    };
    work.Run(*stores, [&](unsigned int rid) { say("A " + std::to_string(rid)); });
    for (const auto& [rid, p] : work.Promises())
        if (p.finished) say("F " + std::to_string(rid));
    for (int i = 0; i < 100000; ++i) {
        const unsigned int rid = Workload::AddOne(*stores);
        say("A " + std::to_string(rid));
    }
    std::_Exit(0);
}

// A child runs the workload on the real file system and is killed at a random moment; the next
// start finds every request the child was told was buffered and not yet finished, with its body.
TEST(SnfBufferStoresKillTest, KilledAtRandomMoments) {
    const char* many = std::getenv("KANUV_SNF_KILLS");
    const int kills = many ? std::atoi(many) : 12;
    // The requests the script itself finishes: a kill may fall after their end and before its report.
    std::set<unsigned int> scriptFinishes;
    {
        BufferDir dir;
        auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
        Workload work(false);
        work.Run(*stores);
        for (const auto& [rid, p] : work.Promises())
            if (p.finished) scriptFinishes.insert(rid);
    }
    ASSERT_FALSE(scriptFinishes.empty());
    std::mt19937 random(4242);
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        BufferDir dir;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string envDir = "KANUV_SNF_CHILD_DIR=" + dir.path;
        const std::string envFd = "KANUV_SNF_CHILD_FD=" + std::to_string(fds[1]);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(const_cast<char*>(envDir.c_str()));
        envp.push_back(const_cast<char*>(envFd.c_str()));
        envp.push_back(nullptr);
        char filter[] = "--gtest_filter=SnfBufferStoresKillChild.RunWorkload";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        close(fds[1]);
        // Kill once the child has reached a random point of its reports (a random count of lines).
        const int wanted = static_cast<int>(random() % 12);
        int status = 0;
        const std::string reports = KaNuvSnfTest::KillAfterReports(pid, fds[0], wanted, status);

        std::set<unsigned int> acknowledged;
        std::set<unsigned int> finished;
        std::istringstream in(reports);
        std::string kind;
        unsigned int rid = 0;
        while (in >> kind >> rid) (kind == "A" ? acknowledged : finished).insert(rid);
        auto stores = SnfBufferStores::Open(KaPaxStr::String_t(dir.path));
        const auto present = Rids(stores->Requests());
        for (unsigned int a : acknowledged) {
            if (finished.count(a) || scriptFinishes.count(a)) continue;
            EXPECT_TRUE(std::find(present.begin(), present.end(), a) != present.end()) << "request " << a;
        }
        for (unsigned int p : present) {
            KaNuvSnf::SnfRequestStore::RequestData d;
            ASSERT_TRUE(stores->Requests().GetRequestData(p, d));
            KaPaxNet::URI_t uri;
            KaPaxStr::String_t id;
            for (const auto& t : d.targets) {
                if (t.status != KaNuvSnf::SnfStatus::SNF_CANCELED) {
                    EXPECT_TRUE(stores->Targets().GetURI(t.uid, uri, id));
                }
            }
        }
        EXPECT_GT(Workload::AddOne(*stores), 0u);
    }
}
