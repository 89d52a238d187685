#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "support/MessageNumber.h"

extern char** environ;

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfBufferStores;
using KaPaxStr::String_t;

namespace {

// Runs this test program again with `filter` and `dir` in its environment; its exit status.
pid_t SpawnSelf(const std::string& filter, const std::string& dir) {
    const std::string filterArg = "--gtest_filter=" + filter;
    const std::string env = "KANUV_SNF_CHILD_DIR=" + dir;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filterArg.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether another open file description can take the directory's lock now.
bool LockFree(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace

// Run only as the child of the tests below: opens the directory it is given and reports the
// message number of the failure as its exit status (0 when it opened).
TEST(SnfBufferStoresChild, OpenGivenDirectory) {
    const char* dir = std::getenv("KANUV_SNF_CHILD_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by SnfBufferStoresTest only";
    int code = 0;
    try {
        SnfBufferStores::Open(String_t(dir));
    } catch (const KaNuvSnf::StoreFailedException& e) {
        code = KaNuvTest::MessageNumber(e) == 998 ? 98 : 1;
    }
    std::_Exit(code);
}

TEST(SnfBufferStoresTest, SecondOpeningByRelativePathSharesTheStores) {
    BufferDir dir;
    auto first = SnfBufferStores::Open(String_t(dir.path + "/x/../sub"));
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path);
    std::shared_ptr<SnfBufferStores> second;
    EXPECT_NO_THROW(second = SnfBufferStores::Open(String_t("sub/")));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->GetBufferPath().Std(), std::filesystem::canonical(dir.path + "/sub").string() + "/");
    EXPECT_EQ((std::filesystem::status(dir.path + "/sub").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    AddRequestTo(*first);
    EXPECT_EQ(second->Requests().Size(), 1u);
}

TEST(SnfBufferStoresTest, OtherProcessIsRefusedWhileFirstWorks) {
    BufferDir dir;
    auto stores = SnfBufferStores::Open(String_t(dir.path));
    EXPECT_FALSE(LockFree(dir.path));
    const pid_t child = SpawnSelf("SnfBufferStoresChild.OpenGivenDirectory", dir.path);
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitExit(child), 98) << "message 998 in the other process";
    EXPECT_EQ(AddRequestTo(*stores), 1u);
    stores.reset();
    EXPECT_TRUE(LockFree(dir.path));
    const pid_t again = SpawnSelf("SnfBufferStoresChild.OpenGivenDirectory", dir.path);
    ASSERT_GT(again, 0);
    EXPECT_EQ(WaitExit(again), 0);
}

// A program started while the stores are open does not inherit the lock.
TEST(SnfBufferStoresTest, StartedProgramDoesNotHoldTheLock) {
    BufferDir dir;
    auto stores = SnfBufferStores::Open(String_t(dir.path));
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    stores.reset();
    EXPECT_TRUE(LockFree(dir.path));
    kill(pid, SIGKILL);
    WaitExit(pid);
}

// A body file no request names may belong to a record that could not be read: a restart keeps it
// (with an ERROR naming it) unless it is empty (made ahead, never written).
TEST(SnfBufferStoresTest, RestartKeepsBodiesNoRequestNamesAndRemovesEmptyOnes) {
    BufferDir dir;
    {
        auto stores = SnfBufferStores::Open(String_t(dir.path));
        AddRequestTo(*stores);
    }
    std::filesystem::create_directory(dir.File("snfd7"));
    WriteFile(dir.File("snfd7/snf99"), "orphan");
    WriteFile(dir.File("snfd1/snf77"), "orphan");
    WriteFile(dir.File("snfd1/snf78"), "");
    auto stores = SnfBufferStores::Open(String_t(dir.path));
    EXPECT_EQ(ReadFile(dir.File("snfd7/snf99")), "orphan");
    EXPECT_EQ(ReadFile(dir.File("snfd1/snf77")), "orphan");
    EXPECT_FALSE(std::filesystem::exists(dir.File("snfd1/snf78")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("snfd1/snf1")));
}

// A rewrite killed before its rename leaves "<file>.new"; a start that never rewrites must not keep
// it, and the stores read the data files, not it.
TEST(SnfBufferStoresTest, RestartRemovesTheNewGenerationOfARewriteCutOff) {
    BufferDir dir;
    unsigned int rid = 0;
    {
        auto stores = SnfBufferStores::Open(String_t(dir.path));
        rid = AddRequestTo(*stores);
    }
    WriteFile(dir.File("requests.dat.new"), "cut off");
    WriteFile(dir.File("targets.dat.new"), "cut off");
    auto stores = SnfBufferStores::Open(String_t(dir.path));
    EXPECT_FALSE(std::filesystem::exists(dir.File("requests.dat.new")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("targets.dat.new")));
    EXPECT_EQ(Rids(stores->Requests()), std::vector<unsigned int>{rid});
}
