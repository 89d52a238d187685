#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "KaPaxIo/File_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

using KaPaxIo::File_t;
using KaPaxStr::String_t;

namespace {

class TempFileInDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kapaxio-tmpdir-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
};

// The upload code names a prefix and a directory only; the file must land in
// that directory (not in $TMPDIR), be new and empty, and carry the default suffix.
TEST_F(TempFileInDir, PrefixAndDirectoryOnly) {
    const File_t dir(dir_.c_str());
    const File_t a = File_t::CreateTempFile("NUVFX", dir);
    const File_t b = File_t::CreateTempFile("NUVFX", dir);

    EXPECT_EQ(a.GetParent(), dir.GetPath());
    EXPECT_TRUE(a.GetName().StartsWith("NUVFX"));
    EXPECT_TRUE(a.GetName().EndsWith(".tmp"));
    EXPECT_TRUE(a.IsFile());
    EXPECT_EQ(a.Length(), 0);
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.IsFile());
}

TEST_F(TempFileInDir, BadPrefixOrMissingDirectory) {
    const File_t dir(dir_.c_str());
    EXPECT_THROW(File_t::CreateTempFile("a/b", dir), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(File_t::CreateTempFile("NUVFX", File_t(dir, "missing")), KaPaxIo::IOException_t);
}

}  // namespace
