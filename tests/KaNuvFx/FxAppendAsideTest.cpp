// An append's target moved aside and put back: the put-back that cuts the target to its former
// length works only on the very file its record names, whatever has taken its place in the
// temporary directory meanwhile.
#include "KaNuvFx/FxAppendAside.h"
#include "KaNuvFx/FxFileOps.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include "KaPaxIo/File_t.h"

namespace {

using KaNuvFx::FxAppendAside;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class FxAppendAsideTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-aside-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/tmp");
        std::filesystem::create_directories(root_ + "/up");
        temp_ = KaPaxIo::BeneathDir_t(KaPaxIo::File_t((root_ + "/tmp").c_str()));
        upload_ = KaPaxIo::BeneathDir_t(KaPaxIo::File_t((root_ + "/up").c_str()));
        WriteFile(root_ + "/up/t.bin", "former");
        // The new temporary file the target replaces, as the server makes it.
        WriteFile(root_ + "/tmp/new", "");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string root_;
    KaPaxIo::BeneathDir_t temp_;
    KaPaxIo::BeneathDir_t upload_;
};

// The aside is replaced in the temporary directory (which others may write) by a hard link to a file
// of someone else's, and by a pipe nobody reads: the put-back neither cuts that file nor waits on the
// pipe, and keeps the target aside with its record for the next start.
TEST_F(FxAppendAsideTest, APutBackCutsOnlyTheFileItsRecordNames) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a hard link");
        WriteFile(root_ + "/up/t.bin", "former");
        WriteFile(root_ + "/tmp/new", "");
        const std::string outside = root_ + "/outside.dat";
        WriteFile(outside, "someone else's file, longer than the target");
        {
            FxAppendAside append(temp_, upload_, "t.bin", "new");
            ASSERT_EQ(append.MoveAside(), FxAppendAside::Outcome::Aside);
            // The appended bytes arrive, then the aside's name is taken by something else.
            std::ofstream(root_ + "/tmp/new", std::ios::binary | std::ios::app) << "+appended";
            ASSERT_EQ(::rename((root_ + "/tmp/new").c_str(), (root_ + "/tmp/moved").c_str()), 0);
            if (pipe) {
                ASSERT_EQ(::mkfifo((root_ + "/tmp/new").c_str(), 0600), 0);
            } else {
                ASSERT_EQ(::link(outside.c_str(), (root_ + "/tmp/new").c_str()), 0);
            }
            EXPECT_FALSE(append.PutBack(false));
        }
        EXPECT_EQ(ReadFile(outside), "someone else's file, longer than the target");
        EXPECT_FALSE(std::filesystem::exists(root_ + "/up/t.bin"));
        EXPECT_EQ(ReadFile(root_ + "/tmp/moved"), "former+appended");
        const std::string record = "/tmp/new" + std::string(KaNuvFx::FxFileOps::AsideRecordSuffix);
        EXPECT_TRUE(std::filesystem::exists(root_ + record));
        for (const std::string& name : {std::string("/tmp/new"), std::string("/tmp/moved"), record})
            std::filesystem::remove(root_ + name);
        std::filesystem::remove(outside);
    }
}

// Nothing in the way: the target goes back under its name with its former length, and its record goes.
TEST_F(FxAppendAsideTest, APutBackRestoresTheFormerLength) {
    {
        FxAppendAside append(temp_, upload_, "t.bin", "new");
        ASSERT_EQ(append.MoveAside(), FxAppendAside::Outcome::Aside);
        std::ofstream(root_ + "/tmp/new", std::ios::binary | std::ios::app) << "+appended";
        EXPECT_TRUE(append.PutBack(false));
    }
    EXPECT_EQ(ReadFile(root_ + "/up/t.bin"), "former");
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));
}

}  // namespace
