/*
 * Checks how CBPort and CBPortNumber pick a port per host. The sources are the default 383,
 * SERVER_PORT for the own host, entries under nuv.cb.ports, or a ports file named by
 * CB_PORTS_CFG_FILE. Other tests check what rebuilds the table: configuration changes, cache
 * clears and file time stamps. The fixture helpers come from CbFixture; this fixture adds a ports
 * file of its own per test and removes it in TearDown. A static initializer lets this test binary
 * also serve as the child process that changes the store from outside.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>
#include "KaNuvCb/CBPort.h"
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace {

using KaNuvCb::CBPort;
using KaNuvCb::CBPortNumber;

// Callers keep the port as a constant byte array, and the local port stays C text.
static_assert(std::is_same_v<decltype(CBPort("host")), const KaPaxArray::CharArray_t>);
static_assert(std::is_same_v<decltype(CBPort()), const char*>);
static_assert(std::is_same_v<decltype(CBPortNumber("host")), int>);

// A second process of this test program that sets one key of the configuration
// store and ends: the change reaches the first process through the store's watcher.
const bool ChildWrites = [] {
    // Runs during static initialization, before any test, in every process of this binary. Without
    // both variables it returns false and the tests run normally.
    // AChangeByAnotherProcessClearsTheTable sets them for its child, which points the runtime root
    // at the parent's, writes OTHER and leaves.
    const char* root = std::getenv("KANUV_CBPORT_TEST_ROOT");
    const char* value = std::getenv("KANUV_CBPORT_TEST_PORTS");
    if (!root || !value) return false;
    KaPaxRuntime::Dir_t::SetRoot(root);
    KaPaxConfig::ConfigUpdate_t update;
    update.SetAttr("nuv.cb.ports", "OTHER", value);
    update.Apply(true);
    // _Exit ends the child without running static destructors or atexit handlers, and before gtest
    // starts.
    std::_Exit(0);
}();

class CBPortTest : public KaNuvCbTest::CbFixture {
protected:
    void TearDown() override {
        std::error_code ignored;
        // Errors are ignored because most tests write no file.
        std::filesystem::remove(PortsFile(), ignored);
        CbFixture::TearDown();
    }
    // Each test has a file name of its own: the table keeps the time of the file it last read.
    static std::string PortsName() {
        // For example, the test AnyChangeOfThePortsClearsTheTable gets
        // AnyChangeOfThePortsClearsTheTable.cfg.
        return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".cfg";
    }
    static std::string PortsFile(const std::string& name = PortsName()) {
        // The tests write the file in the nuv configuration directory but give CB_PORTS_CFG_FILE
        // only the bare name.
        return KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Conf, "nuv").Std() + "/" + name;
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Binary and trunc write NUL bytes as they are and replace any earlier content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static void SetTime(const std::string& path, time_t seconds) {
        // Sets both access and modification time to whole seconds, so a test decides exactly how
        // far the file's time moves.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(CBPortTest, WithoutConfigurationEveryHostHas383) {
    EXPECT_EQ(CBPort("localhost").ToStdString(), "383");
    EXPECT_EQ(CBPort("node0.lab").ToStdString(), "383");
    EXPECT_EQ(CBPort("127.0.0.1").ToStdString(), "383");
    EXPECT_EQ(CBPort("far.example").ToStdString(), "383");
    // A null host still gets the default.
    EXPECT_EQ(CBPort(nullptr).ToStdString(), "383");
    EXPECT_STREQ(CBPort(), "383");
    EXPECT_EQ(CBPortNumber(), 383);
    EXPECT_EQ(CBPortNumber("far.example"), 383);
}

TEST_F(CBPortTest, AnEntryOfTheOwnHostGivesLocalhostItsPortAndServerPortIsNotRead) {
    SetCb("SERVER_PORT", "1383");
    SetPorts("node0.lab:384");
    EXPECT_STREQ(CBPort(), "384");
    EXPECT_EQ(CBPort("127.0.0.1").ToStdString(), "384");
    EXPECT_EQ(CBPort("node0").ToStdString(), "384");
}

TEST_F(CBPortTest, ServerPortIsTheOwnPortWithoutAnEntry) {
    SetCb("SERVER_PORT", "1383");
    EXPECT_STREQ(CBPort(), "1383");
    EXPECT_EQ(CBPortNumber("node0.lab"), 1383);
    EXPECT_EQ(CBPortNumber("127.0.0.1"), 1383);
    // far.example is not the own host, so SERVER_PORT does not reach it and it keeps 383.
    EXPECT_EQ(CBPortNumber("far.example"), 383);
}

TEST_F(CBPortTest, TheOwnHostsEntriesReplaceAnEntryOfTheSameText) {
    SetPorts("127.0.0.1:4000");
    SetCb("SERVER_PORT", "1383");
    EXPECT_EQ(CBPort("127.0.0.1").ToStdString(), "1383");
}

TEST_F(CBPortTest, EntriesAreLowerCasedAndBlanksVanish) {
    // "Host A" is stored as hosta and answers both hosta.lab and HOSTA.
    SetPorts("Host A:384");
    EXPECT_EQ(CBPort("hosta.lab").ToStdString(), "384");
    EXPECT_EQ(CBPort("HOSTA").ToStdString(), "384");
}

TEST_F(CBPortTest, ListsSplitAtCommaAndSemicolonOutsideBrackets) {
    // Three entries are split at a comma followed by a blank and at a semicolon. The brackets keep
    // the address's colons apart from the port, and *.lab covers any name under lab. The second
    // list replaces the first, so node1.example falls back to 383.
    SetPorts("Node1.Example:384, [fe80::1]:385;*.lab:386");
    EXPECT_EQ(CBPort("node1.example").ToStdString(), "384");
    EXPECT_EQ(CBPort("fe80::1").ToStdString(), "385");
    EXPECT_EQ(CBPort("far.lab").ToStdString(), "386");
    SetPorts("[fe80::1]:385;*.lab:386");
    EXPECT_EQ(CBPort("node1.example").ToStdString(), "383");
    EXPECT_EQ(CBPort("fe80::1").ToStdString(), "385");
    EXPECT_EQ(CBPort("other.lab").ToStdString(), "386");
}

TEST_F(CBPortTest, ABracketKeepsASeparatorInsideTheEntry) {
    // Split at its ';' the text would give the valid entry "far.test:390".
    SetPorts("[fe80::1;far.test:390]:391");
    // The whole text is one entry whose bracket holds "fe80::1;far.test:390", so far.test has no
    // entry of its own.
    EXPECT_EQ(CBPort("far.test").ToStdString(), "383");
}

TEST_F(CBPortTest, ANonNumericPortIsZeroAsANumber) {
    SetPorts("far.test:http");
    // The number equals atoi of the text, which is 0 for "http".
    EXPECT_EQ(CBPortNumber("far.test"), std::atoi(CBPort("far.test").c_str()));
}

TEST_F(CBPortTest, AChangeOfServerPortClearsTheTableAnotherKeyOfNuvCbDoesNot) {
    const std::string path = PortsFile();
    WriteFile(path, "host1:384\n");
    // A fixed time, so that the later rewrite can be dated exactly two seconds on.
    SetTime(path, 1700000000);
    SetPortsKey("CB_PORTS_CFG_FILE", PortsName());
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    // The file changes; only a rebuild shows it.
    WriteFile(path, "host1:500\n");
    SetTime(path, 1700000002);
    // A key of nuv.cb other than SERVER_PORT leaves the table, so the old 384 stays.
    SetCb("UNRELATED", "1");
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    // The SERVER_PORT change rebuilds the table, and the file, now two seconds newer, is read
    // again.
    SetCb("SERVER_PORT", "1383");
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "500");
    EXPECT_STREQ(CBPort(), "1383");
}

TEST_F(CBPortTest, AnyChangeOfThePortsClearsTheTable) {
    EXPECT_EQ(CBPort("far.test").ToStdString(), "383");
    // A key of any name under nuv.cb.ports adds entries, and adding it rebuilds the table.
    SetPortsKey("ANY_NAME", "far.test:500");
    EXPECT_EQ(CBPort("far.test").ToStdString(), "500");
}

TEST_F(CBPortTest, HostsPastTheKeptAnswersAreStillAnswered) {
    SetPorts("*.far.test:500");
    // Each round asks one near host, which gets the default 383, and one far host, which matches
    // the wildcard and gets 500. The rounds run 10 past MaxCachedPortAnswers, so answers beyond
    // the kept ones are computed too.
    for (int i = 0; i < KaNuvCb::MaxCachedPortAnswers + 10; ++i) {
        const std::string near = "h" + std::to_string(i) + ".near.test";
        const std::string far = "h" + std::to_string(i) + ".far.test";
        ASSERT_EQ(CBPortNumber(near.c_str()), 383) << near;
        ASSERT_EQ(CBPort(far.c_str()).ToStdString(), "500") << far;
    }
    // Kept and further answers alike go with the table.
    SetPortsKey("MORE", "h1.near.test:600;h1030.near.test:601");
    // Both hosts answered 383 before the new key; 600 and 601 show that neither answer outlived
    // the rebuild.
    EXPECT_EQ(CBPortNumber("h1.near.test"), 600);
    EXPECT_EQ(CBPortNumber("h1030.near.test"), 601);
}

TEST_F(CBPortTest, AChangeByAnotherProcessClearsTheTable) {
    EXPECT_EQ(CBPort("far.test").ToStdString(), "383");
    // The child execs this same binary, so that ChildWrites runs in it.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    pid_t child = fork();
    if (child == 0) {
        setenv("KANUV_CBPORT_TEST_ROOT", KaPaxRuntime::Dir_t::GetRoot().c_str(), 1);
        setenv("KANUV_CBPORT_TEST_PORTS", "far.test:777", 1);
        // The listing argument keeps the child from running tests should it get past the static
        // initializer.
        execl(self.c_str(), self.c_str(), "--gtest_list_tests", static_cast<char*>(nullptr));
        // Exit code 127 marks a failed exec, which the exit status check below rejects.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The change arrives only through the store's watcher, so the test polls until a rebuild gives
    // 777.
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBPort("far.test") == "777"; }, 10000));
    // Removes the key the child wrote, so that far.test:777 does not carry into later tests.
    KaPaxConfig::ConfigUpdate_t undo;
    undo.RemoveAttr("nuv.cb.ports", "OTHER");
    undo.Apply(true);
}

TEST_F(CBPortTest, AnOwnNameWithoutDomainTakesTheConfiguredDomain) {
    // The own name here has no domain, so the DOMAIN value completes it, and the entry svc answers
    // svc.corp.test.
    resolver->localName = "node0";
    SetHttpKey("DOMAIN", "corp.test");
    SetPorts("svc:390");
    EXPECT_EQ(CBPort("svc.corp.test").ToStdString(), "390");
}

TEST_F(CBPortTest, ThePortsFileReplacesTheNamespacesEntries) {
    // The comment line with host9 is skipped, the blanks around host2's entry are trimmed and the
    // empty line is skipped. Once the file is configured, the namespace entry host3:386 no longer
    // counts.
    WriteFile(PortsFile(), "host1:384\n# host9:999\n   host2:385  \n\n");
    SetPorts("host3:386");
    SetPortsKey("CB_PORTS_CFG_FILE", PortsName());
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    EXPECT_EQ(CBPort("host2.lab").ToStdString(), "385");
    EXPECT_EQ(CBPort("host9.lab").ToStdString(), "383");
    EXPECT_EQ(CBPort("host3.lab").ToStdString(), "383");
}

TEST_F(CBPortTest, ThePortsFileIsReadAgainOnlyWhenItsTimeAdvancesByASecond) {
    const std::string path = PortsFile();
    WriteFile(path, "host1:384\n");
    SetTime(path, 1700000000);
    SetPortsKey("CB_PORTS_CFG_FILE", PortsName());
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");

    // A rewrite alone changes nothing: the table stays.
    WriteFile(path, "host1:500\n");
    // The same time as the first read, so the new content goes unseen.
    SetTime(path, 1700000000);
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    // Within the same second the file is not read again.
    KaNuvCb::CBClearPortCache();
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    // Two seconds later it is.
    SetTime(path, 1700000002);
    KaNuvCb::CBClearPortCache();
    // The time moved on by two seconds and the cache was cleared, so the rewrite now shows.
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "500");
}

TEST_F(CBPortTest, ARenameOfTheConfiguredFileForcesARead) {
    WriteFile(PortsFile(), "host1:384\n");
    WriteFile(PortsFile("other.cfg"), "host1:385\n");
    SetTime(PortsFile(), 1700000000);
    SetTime(PortsFile("other.cfg"), 1700000000);
    SetPortsKey("CB_PORTS_CFG_FILE", PortsName());
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    // Both files carry the same time, yet the new name alone makes the table read the file.
    SetPortsKey("CB_PORTS_CFG_FILE", "other.cfg");
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "385");
    std::filesystem::remove(PortsFile("other.cfg"));
}

TEST_F(CBPortTest, AMissingPortsFileIsReportedAtEveryBuildAndLeavesTheOwnEntries) {
    std::vector<std::string> lines;
    std::mutex mutex;
    KaPaxLog::GetApplicationLog().SetSink([&](const KaPaxStr::String_t& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line.Std());
    });
    SetPorts("host3:386");
    testing::internal::CaptureStderr();
    // Setting the key gives the first build. Because the file is configured, host3 loses its entry
    // even though the file is missing, and the local port falls back to 383.
    SetPortsKey("CB_PORTS_CFG_FILE", "missing.cfg");
    EXPECT_EQ(CBPort("host3.lab").ToStdString(), "383");
    EXPECT_STREQ(CBPort(), "383");
    KaNuvCb::CBClearPortCache();
    // Clearing the cache and looking up again gives the second build, so the missing file is
    // reported twice.
    CBPort("x");
    const std::string err = testing::internal::GetCapturedStderr();
    KaPaxLog::GetApplicationLog().SetSink({});
    // Standard error wraps the line; the log keeps it whole.
    size_t first = err.find("missing.cfg for the namespace");
    const std::string text = "Configuration file missing.cfg for the namespace nuv.cb.ports does not exist.";
    ASSERT_NE(first, std::string::npos) << err;
    // The search starts past the first match, so a second report on standard error is needed.
    EXPECT_NE(err.find("missing.cfg for the namespace", first + 1), std::string::npos) << "reported once only: " << err;
    std::lock_guard<std::mutex> lock(mutex);
    int logged = 0;
    for (const auto& line : lines) logged += line.find(text) != std::string::npos;
    // One full log line per build: 2.
    EXPECT_EQ(logged, 2);
}

TEST_F(CBPortTest, AHugeLineOrNulBytesInThePortsFileStillBuild) {
    // The text has a line of one MiB of 'x', then host2's port with a NUL inside it, then a valid
    // host3 line. host1 and host3 still get their ports, host2 gets none, and standard error
    // reports the damage.
    std::string text = "host1:384\n" + std::string(1024 * 1024, 'x') + ":1\nhost2:38";
    text += std::string("\0", 1) + "5\nhost3:386\n";
    WriteFile(PortsFile(), text);
    testing::internal::CaptureStderr();
    SetPortsKey("CB_PORTS_CFG_FILE", PortsName());
    EXPECT_EQ(CBPort("host1.lab").ToStdString(), "384");
    EXPECT_EQ(CBPort("host2.lab").ToStdString(), "383");
    EXPECT_EQ(CBPort("host3.lab").ToStdString(), "386");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Configuration data might be corrupted"), std::string::npos);
}

TEST_F(CBPortTest, APortsFileThatIsNoRegularFileIsReported) {
    // A directory stands at the file's path.
    std::filesystem::create_directories(PortsFile("dir.cfg"));
    testing::internal::CaptureStderr();
    SetPortsKey("CB_PORTS_CFG_FILE", "dir.cfg");
    EXPECT_STREQ(CBPort(), "383");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Ports failed to read the configuration"), std::string::npos);
    std::filesystem::remove(PortsFile("dir.cfg"));
}

TEST_F(CBPortTest, TheLocalPortTextStaysReadableAcrossRebuilds) {
    SetCb("SERVER_PORT", "1383");
    const char* first = CBPort();
    SetCb("SERVER_PORT", "1384");
    const char* second = CBPort();
    // first is checked only after the rebuild to 1384, so the earlier text has to stay readable.
    EXPECT_STREQ(first, "1383");
    EXPECT_STREQ(second, "1384");
}

}  // namespace
