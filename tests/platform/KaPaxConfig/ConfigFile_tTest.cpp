/*
 * Tests how namespace files are written to and read from disk. It covers owner-only modes, links
 * and special files placed where a namespace or lock file goes, lines the parser does not take
 * surviving a rewrite, and removal of stale temporary files. Each test works in a TempRoot_t and
 * writes through ConfigUpdate_t, mostly via Store. It then checks the result with stat,
 * std::filesystem, the raw file text or captured trace lines.
 */
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "platform/KaPaxConfig/TempRoot_t.h"
#include "support/CaseName.h"

using KaPaxConfig::ConfigFile_t;
using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Returns the permission bits. A failed stat gives 07777, which none of the expected modes match,
// so a missing file fails the check.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// Sets one key in one namespace and applies it to the files.
void Store(const char* ns, const char* key, const char* value) {
    ConfigUpdate_t update;
    update.SetAttr(ns, key, value);
    update.Apply(true);
}

}  // namespace

// Namespace files may hold passwords.
TEST(ConfigFile_t, FilesAndDirectoriesAreOwnerOnly) {
    TempRoot_t root;
    Store("nuv.http", "SSL_PRIVATE_KEY_PASSWORD", "secret");
    EXPECT_EQ(ModeOf(root.NsFile("nuv.http")), 0600u);
    // Both the group directory default and the database directory above it are expected at 0700.
    EXPECT_EQ(ModeOf(root.DbDir() + "/default"), 0700u);
    EXPECT_EQ(ModeOf(root.DbDir()), 0700u);

    // A file of an older release gets the mode at its next write, changed or not.
    ASSERT_EQ(::chmod(root.NsFile("nuv.http").c_str(), 0644), 0);
    Store("nuv.http", "PROXY", "p:1");
    EXPECT_EQ(ModeOf(root.NsFile("nuv.http")), 0600u);
    // The second Store writes the same value again, so the mode must be restored even when nothing
    // changes.
    ASSERT_EQ(::chmod(root.NsFile("nuv.http").c_str(), 0644), 0);
    Store("nuv.http", "PROXY", "p:1");
    EXPECT_EQ(ModeOf(root.NsFile("nuv.http")), 0600u);
}

// A link put at a namespace file's name by whoever may write the group directory: rewriting the
// namespace unchanged changes the rights of nothing it points to. A hard link is the outside file
// itself under a second name: a file with more than one name is left as it is.
TEST(ConfigFile_t, AnUnchangedNamespaceBehindALinkChangesNoModeElsewhere) {
    struct Case {
        const char* name;
        int (*link)(const char* target, const char* name);
        bool symbolic;
    };
    // Each case links the namespace file's name to a copy outside the group at mode 0644 and
    // rewrites the same value. The outside file must keep 0644, and the name must still exist and
    // be a link of the kind that was made.
    for (const Case& c : {Case{"symbolic link", ::symlink, true}, Case{"hard link", ::link, false}}) {
        TempRoot_t root;
        Store("nuv.http", "PROXY", "p:1");
        const std::string outside = root.Path() + "/outside.cfg";
        fs::copy_file(root.NsFile("nuv.http"), outside);
        ASSERT_EQ(::chmod(outside.c_str(), 0644), 0) << c.name;
        ASSERT_EQ(::unlink(root.NsFile("nuv.http").c_str()), 0) << c.name;
        ASSERT_EQ(c.link(outside.c_str(), root.NsFile("nuv.http").c_str()), 0) << c.name;
        Store("nuv.http", "PROXY", "p:1");
        EXPECT_EQ(ModeOf(outside), 0644u) << c.name;
        EXPECT_EQ(fs::is_symlink(root.NsFile("nuv.http")), c.symbolic) << c.name;
        EXPECT_TRUE(fs::exists(root.NsFile("nuv.http"))) << c.name;
    }
}

// The group's lock file is never opened through a link: neither made nor given a mode elsewhere.
TEST(ConfigFile_t, ALinkAtTheLockFileIsRefused) {
    TempRoot_t root;
    Store("nuv.http", "PROXY", "p:1");
    const std::string lock = root.DbDir() + "/default/.lock";
    const std::string outside = root.Path() + "/made-through-link";
    // The lock file is replaced by a symlink to a path that does not exist yet.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), lock.c_str()), 0);
    EXPECT_THROW(Store("nuv.http", "PROXY", "p:2"), KaPaxIo::IOException_t);
    // symlink_status makes even a dangling link made at outside count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_TRUE(fs::is_symlink(lock));
}

struct SpecialCase {
    const char* name;
    // Puts something other than a regular file at `path`.
    void (*make)(const std::string& path);
};

// Names the case in gtest output instead of printing the struct's bytes.
void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileSpecial : public ::testing::TestWithParam<SpecialCase> {};

// Opening must neither block (a FIFO without writer) nor read forever (a device).
TEST_P(ConfigFileSpecial, IsRefusedWithoutBlocking) {
    // Each parameter puts a FIFO, a link to /dev/urandom or /dev/zero, or a directory at the
    // namespace file's path. Open runs on another thread so that a blocked open shows up as a
    // failed 5 s wait.
    TempRoot_t root;
    const std::string path = root.NsFile("nuv.special");
    fs::create_directories(fs::path(path).parent_path());
    GetParam().make(path);
    auto open = std::async(std::launch::async, [] {
        try {
            ConfigNamespace_t("nuv.special").Open();
        } catch (const KaPaxIo::IOException_t& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    });
    if (open.wait_for(5s) != std::future_status::ready) {
        // Release a reader stuck in open() so that the test can end.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        FAIL() << "opening blocked";
    }
    // An exception of another type would escape the lambda and be rethrown here by get.
    std::string what = open.get();
    EXPECT_NE(what.find("not a regular file"), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFileSpecial,
    ::testing::Values(SpecialCase{"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
                      SpecialCase{"urandom", [](const std::string& p) { fs::create_symlink("/dev/urandom", p); }},
                      SpecialCase{"zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
                      SpecialCase{"directory", [](const std::string& p) { fs::create_directory(p); }}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

TEST(ConfigFile_t, UnparsedLinesAndCommentsSurviveARewrite) {
    TempRoot_t root;
    const std::string edited =
        "# Configuration namespace nuv.snf\n"
        "# the buffer lives on the data disk\n"
        "BUFFER_PATH=C:\\data\\snf\n"
        "KEEP=1\n"
        "; not ours either\n"
        "DROP=x\n"
        "=no key\n";
    TempRoot_t::WriteFile(root.NsFile("nuv.snf"), edited);
    KaPaxTrc::TraceRegistry_t::Instance().SetMask(ConfigFile_t::TraceName, ConfigFile_t::TraceWarningMask);
    {
        KaPaxTrc::TraceCapture_t capture;
        EXPECT_TRUE(ConfigNamespace_t("nuv.snf").Open().GetValue("BUFFER_PATH").IsNull());
        std::vector<std::string> warnings;
        for (const auto& line : capture.Lines())
            if (line.object == ConfigFile_t::TraceName) warnings.push_back(line.text);
        ASSERT_EQ(warnings.size(), 3u);
        EXPECT_NE(warnings[0].find(" line 3 "), std::string::npos) << warnings[0];
        // The only "snf" allowed is the one inside "nuv.snf", found 4 characters after its start,
        // so the value C:\data\snf is not in the trace.
        EXPECT_EQ(warnings[0].find("snf"), warnings[0].find("nuv.snf") + 4) << "no value in the trace";
    }
    KaPaxTrc::TraceRegistry_t::Instance().SetMask(ConfigFile_t::TraceName, 0);

    // KEEP is replaced in place and DROP's line goes. The unparsed lines stay where they were and
    // NEW is appended at the end.
    ConfigUpdate_t update;
    update.SetAttr("nuv.snf", "KEEP", "2");
    update.RemoveAttr("nuv.snf", "DROP");
    update.SetAttr("nuv.snf", "NEW", "n");
    update.Apply(true);
    EXPECT_EQ(TempRoot_t::ReadFile(root.NsFile("nuv.snf")),
              "# Configuration namespace nuv.snf\n"
              "# the buffer lives on the data disk\n"
              "BUFFER_PATH=C:\\data\\snf\n"
              "KEEP=2\n"
              "; not ours either\n"
              "=no key\n"
              "NEW=n\n");
}

TEST(ConfigFile_t, RewriteKeepsLineEndsAndDropsRepeatedKeys) {
    KaPaxConfig::AttrMap_t attrs{{"A", "1"}, {"B", "x\ny"}};
    // A=0 takes the new value with a plain \n, the repeated A=9 is dropped, and the unparsed bad\q
    // keeps its \r\n. The last line gets an end, and B is appended with its newline written as \n.
    EXPECT_EQ(ConfigFile_t::Rewrite("n", "A=0\r\nbad\\q\r\nA=9\nlast line", attrs),
              "A=1\nbad\\q\r\nlast line\nB=x\\ny\n");
    // Rewriting empty text must give the same as a fresh Serialize.
    EXPECT_EQ(ConfigFile_t::Rewrite("n", "", attrs), ConfigFile_t::Serialize("n", attrs));
}

TEST(ConfigFile_t, StaleTemporaryFilesAreRemovedAtTheNextWrite) {
    TempRoot_t root;
    Store("nuv.fx", "A", "1");
    const std::string dir = root.DbDir() + "/default/";
    // The first three names, a dot, a target and six characters, must be gone after the next
    // write. Names with a longer suffix, no leading dot or another form stay.
    for (const char* name : {".nuv.fx.cfg.Ab12Cd", ".nuv.http.cfg.zzzzzz", ".journal.q1w2e3"})
        TempRoot_t::WriteFile(dir + name, std::string(1000, 'x'));
    for (const char* name : {"notes.txt", ".nuv.fx.cfg.toolong1", "nuv.fx.cfg.Ab12Cd"})
        TempRoot_t::WriteFile(dir + name, "kept");
    Store("nuv.fx", "A", "2");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{".lock", "nuv.fx.cfg", "notes.txt", ".nuv.fx.cfg.toolong1", "nuv.fx.cfg.Ab12Cd"}));
}
