#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "platform/KaPaxConfig/RecordingHandler_t.h"
#include "platform/KaPaxConfig/SpawnSelf.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using namespace std::chrono_literals;
using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;

namespace {

constexpr const char* ChildRootVar = "KAPAX_CONFIG_TEST_CHILD_ROOT";

// Runs this test binary again with only `test` selected and `root` handed over; the exit code.
int RunChild(const std::string& test, const std::string& root) {
    pid_t pid = SpawnSelf(test, std::string(ChildRootVar) + "=" + root);
    if (pid < 0) return -1;
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -3;
}

}  // namespace

// The child's half: reads what the parent stored, then stores a value of its own.
TEST(CrossProcess, ChildWrites) {
    const char* root = std::getenv(ChildRootVar);
    if (root == nullptr) GTEST_SKIP() << "runs only as the child of CrossProcess.ValueReachesOtherProcess";
    KaPaxRuntime::Dir_t::SetRoot(root);
    ASSERT_EQ(ConfigNamespace_t("nuv.cross").Open().GetAttrValue("FROM_PARENT"), "p");
    ConfigUpdate_t update;
    update.SetAttr("nuv.cross", "FROM_CHILD", "c");
    update.Apply(true);
}

TEST(CrossProcess, ValueReachesOtherProcess) {
    if (std::getenv(ChildRootVar)) GTEST_SKIP();
    TempRoot_t root;
    ConfigUpdate_t update;
    update.SetAttr("nuv.cross", "FROM_PARENT", "p");
    update.Apply(true);
    RecordingHandler_t handler;
    ConfigNamespace_t ns("nuv.cross");
    ns.Register(&handler);

    ASSERT_EQ(RunChild("CrossProcess.ChildWrites", root.Path()), 0);
    auto childDone = std::chrono::steady_clock::now();
    // The watcher sees the other process's change by itself: woken by the file system, or at its
    // next look, at least every half second; a few seconds beyond that is a watcher that did not.
    ASSERT_TRUE(handler.WaitFor(1, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - childDone, 500ms + 5s);
    ns.Unregister(&handler);

    auto changes = handler.Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].changed, std::set<std::string>{"FROM_CHILD"});
    EXPECT_EQ(changes[0].state.GetAttrValue("FROM_CHILD"), "c");
    EXPECT_EQ(ns.Open().GetAttrValue("FROM_CHILD"), "c");
    EXPECT_EQ(ns.Open().GetAttrValue("FROM_PARENT"), "p");
}
