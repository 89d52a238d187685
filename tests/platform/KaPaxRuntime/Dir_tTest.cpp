/*
 * Checks how Dir_t maps directory keys to paths below a root, and how it refuses unknown keys and
 * parent segments. The root comes from KANUV_HOME or from SetRoot. Each test creates a TempRoot_t
 * and expects paths under its Path().
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using KaPaxRuntime::Dir_t;
namespace fs = std::filesystem;

TEST(Dir_t, KeysMapToDirectoriesBelowTheRoot) {
    TempRoot_t root;
    struct Case {
        int key;
        const char* leaf;
    };
    const Case cases[] = {{Dir_t::Bin, "/bin"},   {Dir_t::Lib, "/lib"},          {Dir_t::Data, "/data"},
                          {Dir_t::Conf, "/conf"}, {Dir_t::ConfigDb, "/conf/db"}, {Dir_t::Temp, "/tmp"}};
    for (const Case& c : cases) EXPECT_EQ(Dir_t::Path(c.key), (root.Path() + c.leaf).c_str()) << c.key;
}

TEST(Dir_t, SubPathIsAppended) {
    TempRoot_t root;
    EXPECT_EQ(Dir_t::Path(6, "nuv"), (root.Path() + "/conf/nuv").c_str());
    // A leading slash in the sub-path does not restart the path; it is appended below the key's
    // directory.
    EXPECT_EQ(Dir_t::Path(3, "/conf/NUV/default.txt"), (root.Path() + "/data/conf/NUV/default.txt").c_str());
    EXPECT_EQ(Dir_t::Path(3, ""), (root.Path() + "/data").c_str());
    EXPECT_EQ(Dir_t::Path(14, KaPaxStr::String_t::Null), (root.Path() + "/tmp").c_str());
    // Only whole ".." segments are refused, so a name that merely contains two dots passes.
    EXPECT_EQ(Dir_t::Path(3, "a..b/c"), (root.Path() + "/data/a..b/c").c_str());
}

TEST(Dir_t, ParentSegmentsAreRefused) {
    TempRoot_t root;
    // Backslashes count as separators too, so "a\..\b" is refused like "a/../b".
    for (const char* sub : {"..", "../etc", "a/../b", "a/..", "/..", "a\\..\\b"})
        EXPECT_THROW(Dir_t::Path(3, sub), KaPaxMsg::IllegalArgumentError_t) << sub;
}

TEST(Dir_t, UnknownKeysAreRefused) {
    TempRoot_t root;
    for (int key : {0, 4, 5, 8, 13, 15, -1}) EXPECT_THROW(Dir_t::Path(key), KaPaxMsg::IllegalArgumentError_t) << key;
}

TEST(Dir_t, RootComesFromTheEnvironmentUnlessSet) {
    // Clearing any set root first lets the environment variable decide, and with the variable
    // unset the fixed default shows.
    Dir_t::SetRoot(nullptr);
    ::unsetenv("KANUV_HOME");
    EXPECT_EQ(Dir_t::GetRoot(), "/var/opt/kanuv");
    EXPECT_EQ(Dir_t::Path(7), "/var/opt/kanuv/conf/db");
    ::setenv("KANUV_HOME", "/opt/kh/", 1);
    // A trailing slash in the variable is dropped, so joined paths have no double slash.
    EXPECT_EQ(Dir_t::GetRoot(), "/opt/kh");
    EXPECT_EQ(Dir_t::Path(1), "/opt/kh/bin");
    Dir_t::SetRoot("/srv/app");
    EXPECT_EQ(Dir_t::Path(2), "/srv/app/lib");
    // An empty root acts like no root and falls back to the variable.
    Dir_t::SetRoot("");
    EXPECT_EQ(Dir_t::GetRoot(), "/opt/kh");
    ::unsetenv("KANUV_HOME");
}

TEST(Dir_t, TemporaryDirectoryIsPrivate) {
    TempRoot_t root;
    std::string tmp = Dir_t::Path(14, "nuv").Std();
    EXPECT_EQ(tmp, root.Path() + "/tmp/nuv");
    struct stat st;
    ASSERT_EQ(::stat((root.Path() + "/tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod((root.Path() + "/tmp").c_str(), 0755);
    Dir_t::Path(14);
    ASSERT_EQ(::stat((root.Path() + "/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Dir_t, TemporaryDirectoryThatIsAFileFails) {
    TempRoot_t root;
    TempRoot_t::WriteFile(root.Path() + "/tmp", "x");
    EXPECT_THROW(Dir_t::Path(14), KaPaxIo::IOException_t);
}
