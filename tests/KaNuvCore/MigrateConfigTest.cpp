/*
 * Tests MigrateConfig, which reads an old sectioned settings file with INCLUDE lines and copies
 * the keys of one section into namespaces of the configuration store, returning a result code.
 * Every test gets its own temporary root: SetUp points Dir_t and the install settings file there
 * and clears KaAgentDataDir, TearDown undoes each step and removes the tree. Write places files
 * under the root, Read lists what the store holds per namespace, and Unwrap rejoins wrapped
 * console lines so messages can be searched whole. Parameterised suites feed odd input files and
 * keys the store refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <unistd.h>
#include <string>
#include "KaNuvCore/MigrateConfig.h"
#include "KaNuvCore/MigrateConfigImpl.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "support/CaseName.h"
#include "support/CpuTime.h"

namespace fs = std::filesystem;
using namespace KaNuvCore;

namespace {

using Store = std::map<std::string, std::map<std::string, std::string>>;

class MigrateConfigTest : public ::testing::Test {
protected:
    // Each step here is reversed in TearDown, so tests never see another test's root, store or
    // agent directory.
    void SetUp() override {
        char tmpl[] = "/tmp/kanuv-migrate-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory; ASSERT
        // ends SetUp if it fails.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        KaPaxRuntime::Dir_t::SetRoot(root_.c_str());
        ::unsetenv("KaAgentDataDir");
        // The install settings file lives under the root, so GetAgentDataDir reads only what a
        // test writes there.
        MigrateConfigImpl::SetInstallSettingsFile((root_ + "/install.conf").c_str());
    }
    void TearDown() override {
        MigrateConfigImpl::SetInstallSettingsFile(nullptr);
        KaPaxRuntime::Dir_t::SetRoot(nullptr);
        ::unsetenv("KaAgentDataDir");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        fs::remove_all(root_, ec);
    }
    // Creates missing directories and returns the full path; the temporary ofstream is closed at
    // the end of the statement, so the file is complete before any migration reads it.
    std::string Write(const std::string& rel, const std::string& text) {
        fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    // The file MigrateConfig reads when no file name is passed, as the DEFAULT and broker tests
    // use it.
    std::string DefaultFile(const std::string& text) { return Write("data/conf/NUV/default.txt", text); }

    // Every key of the namespaces asked for, as the store now has them.
    static Store Read(std::initializer_list<const char*> namespaces) {
        Store s;
        for (const char* ns : namespaces) {
            KaPaxConfig::Configuration_t c = KaPaxConfig::ConfigNamespace_t(ns).Open();
            KaPaxStr::String_t k, v;
            // GetAttr returns false past the last index, which ends the loop; the map keeps keys
            // sorted, so two Reads compare equal whatever order the store gives.
            for (int i = 0; c.GetAttr(i, k, v); ++i) s[ns][k.Std()] = v.Std();
        }
        return s;
    }

    std::string root_;
};

// Console lines are wrapped at 79 columns with a hanging indent of 9; joined back
// they give the message text again.
std::string Unwrap(std::string s) {
    // A line feed followed by the nine blanks of the hanging indent.
    const std::string wrap = "\n         ";
    // Erases each break, so "abc \n         def" becomes "abc def"; a blank that stood at the
    // break stays in the text.
    for (size_t p; (p = s.find(wrap)) != std::string::npos;) s.erase(p, wrap.size());
    return s;
}

}  // namespace

// Keys before any header count as DEFAULT; blanks around keys and values are trimmed; each known
// key goes to one of nuv.http, nuv.fx and nuv.snf, while unknown keys, empty values and keys of
// other sections are left out.
TEST_F(MigrateConfigTest, DefaultSectionGoesToTheThreeBaseNamespaces) {
    DefaultFile(
        "PROXY = proxy:8080\n"
        "; comment\n"
        "[DEFAULT]\n"
        "  MAX_REDIRECTS  =  7  \n"
        "FX_MAX_RETRIES=3\n"
        "BUFFER_PATH=/buf\n"
        "UNKNOWN_KEY=x\n"
        "EMPTY_VALUE=\n"
        "CLIENT_PORT=\n"
        "[other]\n"
        "SERVER_PORT=99\n");
    // An empty component name targets the three base namespaces.
    EXPECT_EQ(MigrateConfig("DEFAULT", "", false), MigrateDone);
    Store s = Read({"nuv.http", "nuv.fx", "nuv.snf"});
    EXPECT_EQ(s["nuv.http"], (std::map<std::string, std::string>{{"PROXY", "proxy:8080"}, {"MAX_REDIRECTS", "7"}}));
    EXPECT_EQ(s["nuv.fx"], (std::map<std::string, std::string>{{"FX_MAX_RETRIES", "3"}}));
    EXPECT_EQ(s["nuv.snf"], (std::map<std::string, std::string>{{"BUFFER_PATH", "/buf"}}));
}

// Section names match exactly, so "[ X ]" is not "[X]", and the keys before any header are not
// copied for a component; a component's namespaces end in ".ext.c" and the base nuv.http stays
// empty.
TEST_F(MigrateConfigTest, ComponentSectionTakesOnlyItsOwnValues) {
    DefaultFile(
        "PROXY=defaultproxy:1\n"
        "[ X ]\n"
        "PROXY=wrong:2\n"
        "[X]\n"
        "PROXY=xproxy:3\n"
        "KEEP_CONNECTIONS_OPEN=1\n");
    EXPECT_EQ(MigrateConfig("X", "c", false), MigrateDone);
    Store s = Read({"nuv.http.ext.c", "nuv.snf.ext.c", "nuv.http"});
    EXPECT_EQ(s["nuv.http.ext.c"], (std::map<std::string, std::string>{{"PROXY", "xproxy:3"}}));
    EXPECT_EQ(s["nuv.snf.ext.c"], (std::map<std::string, std::string>{{"KEEP_CONNECTIONS_OPEN", "1"}}));
    EXPECT_TRUE(s["nuv.http"].empty());
}

TEST_F(MigrateConfigTest, ResultCodes) {
    // A section other than DEFAULT without a component name is a failure, not a missing file.
    EXPECT_EQ(MigrateConfig("X", "", false), MigrateFailed);
    EXPECT_EQ(MigrateConfig("X", "c", false), MigrateFileMissing);  // no default file
    EXPECT_EQ(MigrateConfig("X", "c", (root_ + "/nope.txt").c_str(), false), MigrateFileMissing);

    // Writing NUV_MIGRATE_DONE=true into the component's namespace is what the next call takes as
    // the done marker.
    KaPaxConfig::ConfigUpdate_t done;
    done.SetAttr("nuv.http.ext.c", "NUV_MIGRATE_DONE", "true");
    done.Apply(true);
    // The marker is checked before any file is opened.
    EXPECT_EQ(MigrateConfig("X", "c", (root_ + "/nope.txt").c_str(), false), MigrateAlreadyDone);

    // A directory component that is a regular file: the database cannot be used.
    fs::remove_all(fs::path(root_) / "conf");
    // A plain file named conf where the store's directory tree would go.
    Write("conf", "not a directory");
    DefaultFile("[DEFAULT]\nPROXY=p:1\n");
    testing::internal::CaptureStderr();
    // With verbose output on, the store error is printed to standard error and names the database
    // path, root/conf/db.
    EXPECT_EQ(MigrateConfig("DEFAULT", "", true), MigrateStoreError);
    std::string err = Unwrap(testing::internal::GetCapturedStderr());
    // rfind with position 0 only matches at the start, so the error must be the first thing
    // written.
    EXPECT_EQ(err.rfind("ERROR:   Migration requires read and write access to the configuration database.", 0), 0u)
        << err;
    EXPECT_NE(err.find(root_ + "/conf/db"), std::string::npos) << err;
}

// The broker section goes to nuv.cb, LOCAL_CONTROL_ONLY also yields LOCAL_INFO_ONLY with the same
// value, and the ports section goes to nuv.cb.ports without the key whose value is empty.
TEST_F(MigrateConfigTest, BrokerComponentWithPortsTable) {
    std::string f = Write("old/cb.txt",
                          "[kanuvcb]\n"
                          "SERVER_PORT=383\n"
                          "LOCAL_CONTROL_ONLY=true\n"
                          "PROXY=p:1\n"
                          "[com.qx.ka.nuv.cb.ports]\n"
                          "com.qx.ka.nuv.a=2000\n"
                          "com.qx.ka.nuv.b=\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("kanuvcb", "kanuvcb", f.c_str(), true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    EXPECT_NE(out.find("Migrating parameter to namespace nuv.cb : LOCAL_INFO_ONLY=true"), std::string::npos) << out;
    EXPECT_NE(out.find("Migrating parameter to namespace nuv.cb.ports : com.qx.ka.nuv.a=2000"), std::string::npos);
    Store s = Read({"nuv.cb", "nuv.cb.ports"});
    EXPECT_EQ(
        s["nuv.cb"],
        (std::map<std::string, std::string>{
            {"SERVER_PORT", "383"}, {"LOCAL_CONTROL_ONLY", "true"}, {"LOCAL_INFO_ONLY", "true"}, {"PROXY", "p:1"}}));
    EXPECT_EQ(s["nuv.cb.ports"], (std::map<std::string, std::string>{{"com.qx.ka.nuv.a", "2000"}}));

    // A second run migrates again to the same store (the marker is only read).
    EXPECT_EQ(MigrateConfig("kanuvcb", "kanuvcb", f.c_str(), false), MigrateDone);
    // The second run leaves the store as the first one did: no doubled or lost keys.
    EXPECT_EQ(Read({"nuv.cb", "nuv.cb.ports"}), s);
}

// Without a file name the ports section is not taken, though the file has one; the summary still
// names both namespaces.
TEST_F(MigrateConfigTest, BrokerWithoutFileNameTakesNoPortsTable) {
    DefaultFile("[kanuvcb]\nSERVER_PORT=400\n[com.qx.ka.nuv.cb.ports]\na=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("kanuvcb", "kanuvcb", true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    EXPECT_NE(out.find("Migration applied for namespaces: nuv.cb and nuv.cb.ports."), std::string::npos) << out;
    Store s = Read({"nuv.cb", "nuv.cb.ports"});
    EXPECT_EQ(s["nuv.cb"], (std::map<std::string, std::string>{{"SERVER_PORT", "400"}}));
    EXPECT_TRUE(s["nuv.cb.ports"].empty());
}

// An include's keys apply at its INCLUDE line, so a later MAX_REDIRECTS=9 overrides its 4; a
// missing include only warns, and files including themselves, loop.txt and main.txt, end without a
// hang and still give their keys.
TEST_F(MigrateConfigTest, IncludesMissingCyclicAndOverridden) {
    std::string inc = Write("old/inc.txt", "[X]\nPROXY=fromInclude:1\nMAX_REDIRECTS=4\n");
    Write("old/loop.txt", "INCLUDE=" + root_ + "/old/loop.txt\n[X]\nCLIENT_PORT=1000-1010\n");
    std::string main = Write("old/main.txt", "INCLUDE=" + inc +
                                                 "\n"
                                                 "INCLUDE=" +
                                                 root_ +
                                                 "/old/missing.txt\n"
                                                 "INCLUDE=" +
                                                 root_ +
                                                 "/old/loop.txt\n"
                                                 "[X]\n"
                                                 "MAX_REDIRECTS=9\n"
                                                 "INCLUDE=" +
                                                 root_ + "/old/main.txt\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MigrateConfig("X", "c", main.c_str(), true), MigrateDone);
    std::string err = Unwrap(testing::internal::GetCapturedStderr());
    EXPECT_NE(err.find("Migration cannot open the INCLUDE file " + root_ + "/old/missing.txt."), std::string::npos)
        << err;
    Store s = Read({"nuv.http.ext.c"});
    EXPECT_EQ(s["nuv.http.ext.c"],
              (std::map<std::string, std::string>{
                  {"PROXY", "fromInclude:1"}, {"MAX_REDIRECTS", "9"}, {"CLIENT_PORT", "1000-1010"}}));
}

// The name "nodeinfo" reads KaAgentDataDir/conf/Rix/nodeinfo, where "KEY(SECTION) value" sets a
// key for that section and a line without parentheses sets it for DEFAULT; "PORT(X 999" lacks its
// closing parenthesis and lands in neither, the Y line only in Y.
TEST_F(MigrateConfigTest, NodeinfoRules) {
    Write("agent/conf/Rix/nodeinfo",
          "# comment\n"
          "PORT(X) 383\n"
          "PORT(X 999\n"
          "SERVER_BIND_ADDR(Y) wrong\n"
          "PROXY   p:1  \n");
    ::setenv("KaAgentDataDir", (root_ + "/agent").c_str(), 1);
    KaPaxConfig::Configuration_t x, d;
    LoadConfig("X", "nodeinfo", x, false);
    LoadConfig("DEFAULT", "nodeinfo", d, false);
    EXPECT_EQ(x.GetAttrValue("PORT"), "383");
    EXPECT_EQ(x.GetAttrCount(), 1);
    EXPECT_EQ(d.GetAttrValue("PROXY"), "p:1");
    EXPECT_EQ(d.GetAttrCount(), 1);
}

// The agent directory comes from KaAgentDataDir first, then AgentDataDir of the install settings,
// then DefaultAgentDataDir; blanks inside the value are kept, those around "=" dropped.
TEST_F(MigrateConfigTest, AgentDataDirFromInstallSettingsThenDefault) {
    EXPECT_EQ(MigrateConfigImpl::GetAgentDataDir(), MigrateConfigImpl::DefaultAgentDataDir);
    Write("install.conf", "# settings\nAgentDataDir = /opt/agent data\n");
    EXPECT_EQ(MigrateConfigImpl::GetAgentDataDir(), "/opt/agent data");
    ::setenv("KaAgentDataDir", "/from/env", 1);
    EXPECT_EQ(MigrateConfigImpl::GetAgentDataDir(), "/from/env");
}

TEST_F(MigrateConfigTest, BackslashesAreNormalised) {
    Write("old/dir/f.txt", "[DEFAULT]\nPROXY=a:1\n");
    KaPaxConfig::Configuration_t c;
    // Backslashes mixed with slashes, including a "\/" pair, must still reach the same file.
    std::string winPath = root_ + "\\old\\/dir\\f.txt";
    LoadConfig("DEFAULT", winPath.c_str(), c, false);
    EXPECT_EQ(c.GetAttrValue("PROXY"), "a:1");
}

// Verbose output prints a password key's value as eight asterisks and never the value itself; the
// summary lists the three base namespaces in order.
TEST_F(MigrateConfigTest, VerboseOutputMasksPasswords) {
    DefaultFile("[DEFAULT]\nSSL_PRIVATE_KEY_PASSWORD=secret123\nPROXY=p:1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("DEFAULT", "", true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.find("secret123"), std::string::npos) << out;
    EXPECT_NE(out.find("NOTE:    Migrating parameter to namespace nuv.http : SSL_PRIVATE_KEY_PASSWORD=********"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Migrating parameter to namespace nuv.http : PROXY=p:1"), std::string::npos);
    EXPECT_NE(out.find("Migration applied for namespaces: nuv.http, nuv.fx, and nuv.snf."), std::string::npos);
    // The store holds the real value.
    EXPECT_EQ(Read({"nuv.http"})["nuv.http"]["SSL_PRIVATE_KEY_PASSWORD"], "secret123");
}

namespace {

// Something other than a readable settings file of fair size, made at `path`.
struct InputCase {
    // Shown as the case name in test names and failure output.
    const char* name;
    // Creates the odd file at the given path; a failure in it stops only that case.
    void (*make)(const std::string& path);
    bool asInclude;  // named by an INCLUDE line of a good file, else the file migrated itself
    // The result MigrateConfig must return for this case.
    int result;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// Opening a FIFO for reading blocks until some writer opens it, so a plain reader waits forever.
void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
// A device that never reaches end of file.
void LinkUrandom(const std::string& path) { fs::create_symlink("/dev/urandom", path); }
// One byte more than MaxBytesPerReading allows, while the text itself is a valid section header.
void MakeOversized(const std::string& path) {
    std::ofstream(path) << "[X]\n";
    fs::resize_file(path, MigrateConfigImpl::MaxBytesPerReading + 1);
}

// Adds the parameter to the fixture, so every case runs in its own temporary root.
class MigrateConfigInput : public MigrateConfigTest, public ::testing::WithParamInterface<InputCase> {};

}  // namespace

// Never a hang or a read without end: a clear failure, or for an INCLUDE file only its own settings lost.
TEST_P(MigrateConfigInput, IsRefusedWithoutBlocking) {
    const InputCase& c = GetParam();
    fs::create_directories(fs::path(root_) / "old");
    const std::string odd = root_ + "/old/odd";
    c.make(odd);
    // For an include case the main file has its own good key after the odd INCLUDE, which must
    // survive.
    const std::string file = c.asInclude ? Write("old/main.txt", "INCLUDE=" + odd + "\n[X]\nPROXY=p:1\n") : odd;
    // Runs the migration on another thread so a hang shows up as a timeout and not as a stuck test
    // program.
    auto migrated = std::async(std::launch::async, [&] { return MigrateConfig("X", "c", file.c_str(), false); });
    // The future from std::async waits for its thread when destroyed, so a reader stuck on the
    // FIFO must be released before FAIL returns.
    if (migrated.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        int fd = ::open(odd.c_str(), O_WRONLY | O_NONBLOCK);  // releases a reader stuck in open()
        if (fd >= 0) ::close(fd);
        FAIL() << "migration blocked";
    }
    // Migrating the odd file itself fails; including it still gives MigrateDone with the main
    // file's PROXY kept.
    EXPECT_EQ(migrated.get(), c.result);
    if (c.asInclude) {
        EXPECT_EQ(Read({"nuv.http.ext.c"})["nuv.http.ext.c"]["PROXY"], "p:1");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MigrateConfigInput,
                         ::testing::Values(InputCase{"fifo", MakeFifo, false, MigrateFailed},
                                           InputCase{"urandom", LinkUrandom, false, MigrateFailed},
                                           InputCase{"oversized", MakeOversized, false, MigrateFailed},
                                           InputCase{"fifo_include", MakeFifo, true, MigrateDone},
                                           InputCase{"urandom_include", LinkUrandom, true, MigrateDone},
                                           InputCase{"oversized_include", MakeOversized, true, MigrateDone}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

// Each file includes the next three times: without a bound on the files read, 3^16 readings.
TEST_F(MigrateConfigTest, IncludeFanOutIsBounded) {
    // Files f0 to f16; the last has no INCLUDE lines, and each sets MAX_REDIRECTS to its own
    // index.
    constexpr int Files = 17;
    for (int i = 0; i < Files; ++i) {
        std::string next = root_ + "/old/f" + std::to_string(i + 1) + ".txt";
        std::string text =
            i + 1 < Files ? "INCLUDE=" + next + "\nINCLUDE=" + next + "\nINCLUDE=" + next + "\n" : std::string();
        Write("old/f" + std::to_string(i) + ".txt", text + "[X]\nMAX_REDIRECTS=" + std::to_string(i) + "\n");
    }
    // Processor time, which other work on the machine does not stretch: 3^16 readings would take
    // far more than the bound, the bounded ones a small part of it.
    const auto start = KaNuvTest::ProcessCpuTime();
    // Both streams are captured: the opened files are counted on standard output and the refused
    // includes are looked for on standard error.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("X", "c", (root_ + "/old/f0.txt").c_str(), true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    std::string err = Unwrap(testing::internal::GetCapturedStderr());
    // Measured after the captured output is read back, so the bound covers the whole migration.
    const auto took = KaNuvTest::ProcessCpuTime() - start;
    EXPECT_LT(took, std::chrono::seconds(20));
    size_t opened = 0;
    // Counts each verbose "opened" line; p moves one past each hit so the same line is not counted
    // twice.
    for (size_t p = 0; (p = out.find("has been opened for migration", p)) != std::string::npos; ++p) ++opened;
    // Exactly MaxFilesPerReading files are read, and the INCLUDEs beyond that are reported as
    // files that cannot be opened.
    EXPECT_EQ(opened, static_cast<size_t>(MigrateConfigImpl::MaxFilesPerReading));
    EXPECT_NE(err.find("Migration cannot open the INCLUDE file " + root_ + "/old/f"), std::string::npos);
    // f0's own MAX_REDIRECTS follows its INCLUDE lines, so its 0 overrides every included value.
    EXPECT_EQ(Read({"nuv.http.ext.c"})["nuv.http.ext.c"]["MAX_REDIRECTS"], "0");
}

namespace {

struct LineCase {
    const char* name;
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class MigrateConfigLine : public MigrateConfigTest, public ::testing::WithParamInterface<LineCase> {};

}  // namespace

// A line whose key the store refuses costs that line only, with a warning.
TEST_P(MigrateConfigLine, KeyTheStoreRefusesIsSkipped) {
    std::string file = Write("old/main.txt", "[X]\nPROXY=p:1\n" + GetParam().line + "\nMAX_REDIRECTS=5\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MigrateConfig("X", "c", file.c_str(), true), MigrateDone);
    std::string err = Unwrap(testing::internal::GetCapturedStderr());
    EXPECT_NE(err.find("WARNING: Migration skips line 3 of the file " + file +
                       ": the configuration store does not accept its setting."),
              std::string::npos)
        << err;
    // The warning must not repeat the refused line's value.
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    EXPECT_EQ(Read({"nuv.http.ext.c"})["nuv.http.ext.c"],
              (std::map<std::string, std::string>{{"PROXY", "p:1"}, {"MAX_REDIRECTS", "5"}}));
}

// Keys with a tab, a control byte, a DEL byte, no characters, an embedded NUL and 1025 characters;
// the length 10 keeps the NUL and what follows it, which construction from the bare literal would
// stop at.
INSTANTIATE_TEST_SUITE_P(Table, MigrateConfigLine,
                         ::testing::Values(LineCase{"tab", "PRO\tXY=secret"}, LineCase{"control", "A\x01B=secret"},
                                           LineCase{"delete", "A\x7f=secret"}, LineCase{"empty_key", "=secret"},
                                           LineCase{"nul", std::string("A\0B=secret", 10)},
                                           LineCase{"long_key", std::string(1025, 'K') + "=secret"}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

// Files written by the migration may hold passwords.
TEST_F(MigrateConfigTest, StoreFilesAreOwnerOnly) {
    // The namespace file must be 0600 and the db directory 0700, checked through the permission
    // bits stat reports.
    DefaultFile("[DEFAULT]\nSSL_PRIVATE_KEY_PASSWORD=secret123\n");
    EXPECT_EQ(MigrateConfig("DEFAULT", "", false), MigrateDone);
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/conf/db/default/nuv.http.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root_ + "/conf/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
