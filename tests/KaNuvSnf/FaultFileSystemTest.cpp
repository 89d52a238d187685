/*
 * Tests a fault-injecting file system wrapper that runs real calls inside the fixture's directory,
 * counts them by kind, fails chosen ones and models what a power cut keeps. Each test builds a
 * FaultFileSystem over that directory, arms failures or a cut, makes calls through it, then checks
 * the real files with plain reads and stats. Power-cut tests keep one order: changes, CutPowerNow,
 * RestoreAfterPowerCut, then inspection. The restore rolls file contents back to their last file
 * sync and directory entries back to their last sync of that directory, and anything present
 * before the wrapper was built counts as durable.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include <string>
#include "KaNuvSnf/support/SnfTestSupport.h"
#include "support/FaultFileSystem.h"

namespace {

using Kind = KaNuvTest::FaultFileSystem::Kind;
using KaNuvSnfTest::ReadFile;
using KaNuvSnfTest::WriteFile;

class FaultFileSystemTest : public KaNuvSnfTest::DirFixture {
protected:
    // Creates (or opens) `name`, appends `bytes`, and syncs the file when asked.
    static void Append(KaNuvTest::FaultFileSystem& fs, const std::string& path, const std::string& bytes, bool sync) {
        // O_APPEND lets a second Append to the same path add after the earlier bytes, and O_CREAT
        // makes the first call a new directory entry that the power-cut model tracks.
        const int fd = fs.Open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(fs.WriteAll(fd, bytes.data(), bytes.size()), 0);
        if (sync) {
            // This sync makes the content durable, but the file's name still needs a sync of its
            // directory.
            ASSERT_EQ(fs.Fdatasync(fd), 0);
        }
        ASSERT_EQ(fs.Close(fd), 0);
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
};

TEST_F(FaultFileSystemTest, TheKthWriteFailsWithENOSPCAndTheOthersGoThrough) {
    KaNuvTest::FaultFileSystem fs(dir_);
    // Failures are counted per kind, so only the second write call fails. Calls 1 and 3 land,
    // which gives "ac", three write calls and one failure.
    fs.FailNth(Kind::Write, 2);
    const int fd = fs.Open(Path("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs.Write(fd, "a", 1), 1);
    // errno is cleared so that the check below cannot pass on a value left over from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(fs.Write(fd, "b", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fs.Write(fd, "c", 1), 1);
    EXPECT_EQ(fs.Calls(Kind::Write), 3);
    EXPECT_EQ(fs.Failures(), 1);
    fs.Close(fd);
    EXPECT_EQ(ReadFile(Path("f")), "ac");
}

TEST_F(FaultFileSystemTest, AShortWriteThenENOSPCLeavesPartOfTheBytes) {
    KaNuvTest::FaultFileSystem fs(dir_);
    const int fd = fs.Open(Path("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The first write call takes only 3 of the 8 bytes. WriteAll then retries with the rest, and
    // that second call is the armed failure, so "abc" stays. The later "XY" is written by a third
    // call, which is not armed.
    fs.ShortenNthWrite(1, 3);
    fs.FailNth(Kind::Write, 2);
    EXPECT_EQ(fs.WriteAll(fd, "abcdefgh", 8), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fs.WriteAll(fd, "XY", 2), 0);
    fs.Close(fd);
    EXPECT_EQ(ReadFile(Path("f")), "abcXY");
}

TEST_F(FaultFileSystemTest, FailFromKeepsFailingAsAFullDiskDoes) {
    KaNuvTest::FaultFileSystem fs(dir_);
    const int fd = fs.Open(Path("f").c_str(), O_RDWR | O_CREAT, 0600);
    // Every sync call from the first on fails until ClearFailures. Fsync and Fdatasync share the
    // Sync kind.
    fs.FailFrom(Kind::Sync, 1);
    EXPECT_EQ(fs.Fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs.Fdatasync(fd), -1);
    fs.ClearFailures();
    EXPECT_EQ(fs.Fdatasync(fd), 0);
    fs.FailNth(Kind::Read, 1);
    char c;
    EXPECT_EQ(fs.Read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EIO);
    fs.Close(fd);
}

TEST_F(FaultFileSystemTest, RenamesAndLinksFailOnRequest) {
    WriteFile(Path("a"), "x");
    KaNuvTest::FaultFileSystem fs(dir_);
    fs.FailNth(Kind::Rename, 1);
    // The third argument sets the errno. Without it, as for the rename, the failure reports EIO.
    fs.FailNth(Kind::Link, 1, EMLINK);
    EXPECT_EQ(fs.Rename(Path("a").c_str(), Path("b").c_str()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs.Link(Path("a").c_str(), Path("c").c_str()), -1);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_TRUE(Exists("a"));
    EXPECT_FALSE(Exists("b"));
    EXPECT_FALSE(Exists("c"));
}

TEST_F(FaultFileSystemTest, AFileGoesBackToItsContentAtItsLastSync) {
    WriteFile(Path("old"), "before");
    KaNuvTest::FaultFileSystem fs(dir_);
    Append(fs, Path("old"), "+synced", true);
    Append(fs, Path("old"), "+lost", false);
    // The cut alone changes no file; only the restore rolls back "+lost", which was never synced.
    EXPECT_EQ(ReadFile(Path("old")), "before+synced+lost");
    fs.CutPowerNow();
    fs.RestoreAfterPowerCut();
    EXPECT_EQ(ReadFile(Path("old")), "before+synced");
}

TEST_F(FaultFileSystemTest, ACreationIsUndoneUnlessItsDirectoryIsSynced) {
    KaNuvTest::FaultFileSystem fs(dir_);
    Append(fs, Path("kept"), "k", true);
    ASSERT_EQ(fs.SyncDirectory(dir_.c_str()), 0);
    // Traced through the restore: "kept" has both content and name synced. "gone" gets its name
    // from the second directory sync. "empty" keeps its name but loses its unsynced bytes. "late"
    // was created after the last directory sync, so it goes.
    Append(fs, Path("gone"), "g", true);  // its content is synced, its name is not
    Append(fs, Path("empty"), "unsynced", false);
    ASSERT_EQ(fs.SyncDirectory(dir_.c_str()), 0);
    Append(fs, Path("late"), "l", true);
    fs.CutPowerNow();
    fs.RestoreAfterPowerCut();
    EXPECT_EQ(ReadFile(Path("kept")), "k");
    EXPECT_EQ(ReadFile(Path("gone")), "g");  // the second directory sync took it along
    EXPECT_TRUE(Exists("empty"));
    EXPECT_EQ(ReadFile(Path("empty")), "");
    EXPECT_FALSE(Exists("late"));
}

TEST_F(FaultFileSystemTest, RenamesLinksAndDeletionsAreUndoneUnlessTheDirectoryIsSynced) {
    WriteFile(Path("a"), "A");
    WriteFile(Path("b"), "B");
    WriteFile(Path("c"), "C");
    KaNuvTest::FaultFileSystem fs(dir_);
    // No directory sync follows these three changes, so the restore undoes the rename, the link
    // and the unlink.
    ASSERT_EQ(fs.Rename(Path("a").c_str(), Path("a2").c_str()), 0);
    ASSERT_EQ(fs.Link(Path("b").c_str(), Path("b2").c_str()), 0);
    ASSERT_EQ(fs.Unlink(Path("c").c_str()), 0);
    fs.CutPowerNow();
    fs.RestoreAfterPowerCut();
    EXPECT_EQ(ReadFile(Path("a")), "A");
    EXPECT_FALSE(Exists("a2"));
    EXPECT_FALSE(Exists("b2"));
    EXPECT_EQ(ReadFile(Path("c")), "C");

    ASSERT_EQ(fs.Rename(Path("a").c_str(), Path("b").c_str()), 0);  // over an existing name
    ASSERT_EQ(fs.Link(Path("c").c_str(), Path("c2").c_str()), 0);
    // This sync makes the rename over "b" and the link "c2" durable. The restore brings back a
    // hard link sharing one inode, not a copy.
    ASSERT_EQ(fs.SyncDirectory(dir_.c_str()), 0);
    ASSERT_EQ(fs.Unlink(Path("c").c_str()), 0);  // not synced: comes back
    fs.CutPowerNow();
    fs.RestoreAfterPowerCut();
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(ReadFile(Path("b")), "A");
    EXPECT_EQ(ReadFile(Path("c")), "C");
    EXPECT_EQ(ReadFile(Path("c2")), "C");
    struct stat c {
    }, c2{};
    ASSERT_EQ(::stat(Path("c").c_str(), &c), 0);
    ASSERT_EQ(::stat(Path("c2").c_str(), &c2), 0);
    EXPECT_EQ(c.st_ino, c2.st_ino);  // still one file under two names
}

TEST_F(FaultFileSystemTest, ANewDirectoryKeepsOnlyTheEntriesItsOwnSyncMadeDurable) {
    KaNuvTest::FaultFileSystem fs(dir_);
    ASSERT_EQ(fs.Mkdir(Path("d1").c_str(), 0700), 0);
    ASSERT_EQ(fs.Mkdir(Path("d2").c_str(), 0700), 0);
    Append(fs, Path("d1/f"), "one", true);
    Append(fs, Path("d2/f"), "two", true);
    // A directory sync covers only that directory's own entries. The buffer directory's sync keeps
    // the names d1 and d2, but d2 itself was never synced, so d2/f goes even though its content
    // was synced.
    ASSERT_EQ(fs.SyncDirectory(Path("d1").c_str()), 0);
    ASSERT_EQ(fs.SyncDirectory(dir_.c_str()), 0);
    fs.CutPowerNow();
    fs.RestoreAfterPowerCut();
    EXPECT_EQ(ReadFile(Path("d1/f")), "one");
    EXPECT_TRUE(std::filesystem::is_directory(Path("d2")));
    EXPECT_FALSE(Exists("d2/f"));
    struct stat st {};
    ASSERT_EQ(::stat(Path("d1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(Path("d1/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FaultFileSystemTest, AfterTheCutEveryCallFailsAndChangesNothing) {
    KaNuvTest::FaultFileSystem fs(dir_);
    const int fd = fs.Open(Path("f").c_str(), O_RDWR | O_CREAT, 0600);  // change 1
    ASSERT_GE(fd, 0);
    // The cut comes after two more changing calls. The open above was already one, so Operations()
    // ends at 3, and every later call fails with EIO without touching the disk.
    fs.CutPowerAfter(2);
    EXPECT_EQ(fs.Write(fd, "ab", 2), 2);  // change 2
    EXPECT_EQ(fs.Fdatasync(fd), 0);       // change 3
    EXPECT_TRUE(fs.PowerIsOut());
    EXPECT_EQ(fs.Write(fd, "cd", 2), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs.Open(Path("g").c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(fs.Mkdir(Path("d").c_str(), 0700), -1);
    EXPECT_EQ(fs.SyncDirectory(dir_.c_str()), -1);
    // Close still succeeds while the power is out, so descriptors can be released.
    EXPECT_EQ(fs.Close(fd), 0);
    EXPECT_FALSE(Exists("g"));
    EXPECT_EQ(ReadFile(Path("f")), "ab");
    EXPECT_EQ(fs.Operations(), 3);
    fs.RestoreAfterPowerCut();
    EXPECT_FALSE(Exists("f"));  // its name never reached the disk
    EXPECT_FALSE(fs.PowerIsOut());
    Append(fs, Path("h"), "on again", true);
    EXPECT_EQ(ReadFile(Path("h")), "on again");
}

TEST_F(FaultFileSystemTest, WhatWasThereBeforeCountsAsOnTheDisk) {
    std::filesystem::create_directory(Path("sub"));
    WriteFile(Path("sub/x"), "X");
    KaNuvTest::FaultFileSystem fs(dir_);
    // sub and sub/x existed before the wrapper, so they count as on the disk. The unlink is made
    // durable by syncing sub, but the rmdir is never synced in dir_, so sub returns empty.
    ASSERT_EQ(fs.Unlink(Path("sub/x").c_str()), 0);
    ASSERT_EQ(fs.SyncDirectory(Path("sub").c_str()), 0);
    ASSERT_EQ(fs.Rmdir(Path("sub").c_str()), 0);
    fs.CutPowerNow();
    fs.RestoreAfterPowerCut();
    EXPECT_TRUE(std::filesystem::is_directory(Path("sub")));
    EXPECT_FALSE(Exists("sub/x"));
}

}  // namespace
