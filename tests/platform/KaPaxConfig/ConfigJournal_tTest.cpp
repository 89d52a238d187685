/*
 * Tests that one Apply over several namespaces is all or nothing on disk across crashes, through a
 * journal in the group directory. KilledWriterLeavesAllOrNothing spawns this test binary running
 * ChildWritesForever, which the environment variable enables and points at the scratch root. The
 * parent kills the child with SIGKILL at random moments and checks that all four namespaces hold
 * the same GEN. Two more tests write journals by hand: a half-done batch must be finished by the
 * next reader, and a malformed journal must be removed without being followed.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include "KaPaxConfig/ConfigJournal_t.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "platform/KaPaxConfig/SpawnSelf.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* ChildRootVar = "KAPAX_JOURNAL_TEST_CHILD_ROOT";
const char* const Namespaces[] = {"nuv.http", "nuv.fx", "nuv.snf", "nuv.cb"};
// Bounds of the kill loop, in runs and in time.
constexpr int KillRuns = 100;
// The loop stops at 100 runs or 30 s, whichever comes first; at least 20 runs are required at the
// end.
constexpr auto KillLoopTime = 30s;

pid_t SpawnWriter(const std::string& root) {
    return SpawnSelf("ConfigJournal_t.ChildWritesForever", std::string(ChildRootVar) + "=" + root);
}

std::string Generation(const char* ns) { return ConfigNamespace_t(ns).Open().GetAttrValue("GEN").Std(); }

}  // namespace

// The child's half: one batch over four namespaces after another, until it is killed.
TEST(ConfigJournal_t, ChildWritesForever) {
    const char* root = std::getenv(ChildRootVar);
    if (root == nullptr) GTEST_SKIP() << "runs only as the child of ConfigJournal_t.KilledWriterLeavesAllOrNothing";
    KaPaxRuntime::Dir_t::SetRoot(root);
    // The "0" prefix lets stoi read an empty GEN as 0 and continue a count left by an earlier
    // child: "0" + "12" is "012", which gives 12.
    int gen = std::stoi("0" + Generation("nuv.http"));
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        ConfigUpdate_t update;
        std::string value = std::to_string(++gen);
        for (const char* ns : Namespaces) update.SetAttr(ns, "GEN", value.c_str());
        update.Apply(true);
    }
}

TEST(ConfigJournal_t, KilledWriterLeavesAllOrNothing) {
    if (std::getenv(ChildRootVar)) GTEST_SKIP();
    TempRoot_t root;
    std::mt19937 random(12345);
    int runs = 0, mixedAfterKill = 0;
    const auto end = std::chrono::steady_clock::now() + KillLoopTime;
    for (; runs < KillRuns && std::chrono::steady_clock::now() < end; ++runs) {
        pid_t pid = SpawnWriter(root.Path());
        ASSERT_GT(pid, 0);
        // Killed once it is writing (its start-up takes a while), at a random moment of a batch.
        const std::string before = TempRoot_t::ReadFile(root.NsFile("nuv.cb"));
        // Waits up to 10 s for nuv.cb, the last entry of Namespaces, to change on disk, then 0 to
        // 20 ms more before the kill.
        for (auto wait = std::chrono::steady_clock::now() + 10s;
             TempRoot_t::ReadFile(root.NsFile("nuv.cb")) == before && std::chrono::steady_clock::now() < wait;)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // What the killed writer left, before anyone rolls it forward.
        if (KaPaxConfig::ConfigJournal_t::Exists(root.DbDir() + "/default")) ++mixedAfterKill;
        // Generation opens each namespace, and opening finishes any half-done batch first, so all
        // four must agree.
        std::string gen = Generation(Namespaces[0]);
        for (const char* ns : Namespaces) ASSERT_EQ(Generation(ns), gen) << "run " << runs << ", " << ns;
    }
    // Whatever the kills left, the next write cleans up after them.
    ConfigUpdate_t update;
    update.SetAttr("nuv.http", "LAST", "1");
    update.Apply(true);
    std::vector<std::string> left;
    // After the final Apply, no temporary file, with ".cfg." in its name, and no journal may
    // remain.
    for (const auto& e : fs::directory_iterator(root.DbDir() + "/default"))
        if (e.path().filename().string().find(".cfg.") != std::string::npos ||
            e.path().filename().string().starts_with(".journal"))
            left.push_back(e.path().filename().string());
    // The message, and with it left.front(), is evaluated only when the check fails, and then left
    // is not empty.
    EXPECT_TRUE(left.empty()) << left.front();
    std::printf("[ figures  ] %d kill -9 runs, %d left a journal to roll forward\n", runs, mixedAfterKill);
    EXPECT_GE(runs, 20);
}

// A batch whose writer died after its journal and one rename is finished by the next reader.
TEST(ConfigJournal_t, OpenFinishesAHalfDoneBatch) {
    TempRoot_t root;
    ConfigUpdate_t first;
    for (const char* ns : {"nuv.a", "nuv.b"}) first.SetAttr(ns, "GEN", "1");
    first.Apply(true);
    const std::string dir = root.DbDir() + "/default/";
    // The journal lists two temporary files with their targets and ends in "end". nuv.a's
    // temporary is gone and its target already holds GEN=2, as after its rename, while nuv.b's
    // temporary is still there.
    TempRoot_t::WriteFile(dir + ".nuv.b.cfg.AAAAAA", "GEN=2\n");
    TempRoot_t::WriteFile(dir + ".journal",
                          "KaPaxConfig journal 1\n.nuv.a.cfg.BBBBBB nuv.a\n.nuv.b.cfg.AAAAAA nuv.b\nend\n");
    TempRoot_t::WriteFile(dir + "nuv.a.cfg", "GEN=2\n");  // its rename was done
    // Reading nuv.b must complete the remaining rename and remove both the journal and the
    // temporary file.
    EXPECT_EQ(Generation("nuv.b"), "2");
    EXPECT_EQ(Generation("nuv.a"), "2");
    EXPECT_FALSE(fs::exists(dir + ".journal"));
    EXPECT_FALSE(fs::exists(dir + ".nuv.b.cfg.AAAAAA"));
}

// Only a journal of renames inside the group directory is followed.
TEST(ConfigJournal_t, MalformedJournalIsRemovedUnfollowed) {
    TempRoot_t root;
    ConfigUpdate_t first;
    first.SetAttr("nuv.a", "GEN", "1");
    first.Apply(true);
    const std::string dir = root.DbDir() + "/default/";
    TempRoot_t::WriteFile(root.Path() + "/outside", "GEN=9\n");
    // The three journals name a path outside the directory, a temporary whose name does not match
    // its target, and no closing end line. Each must be removed while nuv.a keeps GEN 1.
    for (const char* journal : {"KaPaxConfig journal 1\n../../../outside nuv.a\nend\n",
                                "KaPaxConfig journal 1\n.nuv.b.cfg.AAAAAA nuv.a\nend\n",
                                "KaPaxConfig journal 1\n.nuv.a.cfg.AAAAAA nuv.a\n"}) {
        TempRoot_t::WriteFile(dir + ".nuv.b.cfg.AAAAAA", "GEN=8\n");
        TempRoot_t::WriteFile(dir + ".journal", journal);
        EXPECT_EQ(Generation("nuv.a"), "1") << journal;
        EXPECT_FALSE(fs::exists(dir + ".journal")) << journal;
    }
    // The outside file must neither be moved into place nor removed.
    EXPECT_TRUE(fs::exists(root.Path() + "/outside"));
}
