// The child-run helper of the tests names why a child run failed: a child whose test failed is
// reported as that, with the child's own failure, never as rights it could not drop.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstdlib>
#include <string>
#include "support/ChildTestRun.h"

namespace {

constexpr const char* FailingChildVariable = "KANUV_TEST_FAILING_CHILD";

TEST(ChildTestRun, ChildWhoseTestFailsIsReportedAsAFailedTest) {
    if (std::getenv(FailingChildVariable)) {
        ADD_FAILURE() << "the child fails its own check";
        return;
    }
    EXPECT_NONFATAL_FAILURE(KaNuvTest::RunCurrentTestInChild(FailingChildVariable, {}, false),
                            "exit code 1: its test failed");
}

struct EndCase {
    int status;
    bool dropFileRights;
    const char* text;
};

TEST(ChildTestRun, EachEndIsNamedForWhatItWas) {
    const EndCase cases[] = {
        {1 << 8, true, "exit code 1: its test failed"},
        {1 << 8, false, "exit code 1: its test failed"},
        {126 << 8, true, "exit code 126: the rights could not be dropped"},
        {126 << 8, false, "exit code 126"},
        {127 << 8, false, "exit code 127: the test program could not be started"},
        {3 << 8, false, "exit code 3"},
        {SIGKILL, false, "killed by signal 9"},
        {SIGSEGV, true, "killed by signal 11"},
    };
    for (const EndCase& c : cases) {
        const std::string text = KaNuvTest::ChildEndText(c.status, c.dropFileRights);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.status << ": " << text;
        if (!(c.status == (126 << 8) && c.dropFileRights)) {
            EXPECT_EQ(text.find("rights"), std::string::npos) << c.status << ": " << text;
        }
    }
}

}  // namespace
