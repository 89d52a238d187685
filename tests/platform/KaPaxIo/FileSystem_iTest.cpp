/*
 * Tests the file-system layer: the POSIX-backed object reached through FileSystem_i::Current,
 * directory-relative stat, path resolution, a scoped swap of a test implementation, and the file
 * streams built on it. Each test gets a fresh directory from mkdtemp in SetUp, which TearDown
 * removes. The POSIX wrappers report failure POSIX-style, returning -1 and leaving the cause in
 * errno.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxIo/FsFileInputStreamImpl_t.h"
#include "KaPaxIo/FsFileOutputStreamImpl_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "support/ForwardingFileSystem.h"

namespace {

using KaPaxIo::FileSystem_i;

class FileSystem_iTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kapax-fs-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place in pattern's buffer, so on success pattern holds
        // the created path; a null result aborts SetUp.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload makes a failed cleanup pass silently instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(FileSystem_iTest, ThePosixCallsWork) {
    FileSystem_i& fs = FileSystem_i::Current();
    // O_EXCL makes the open fail if "f" already exists, so the test always starts on a new file.
    const int fd = fs.Open(Path("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // never handed to a child by an exec
    ASSERT_EQ(fs.WriteAll(fd, "hello", 5), 0);
    EXPECT_EQ(fs.Fsync(fd), 0);
    EXPECT_EQ(fs.Fdatasync(fd), 0);
    // Seek returns the new offset; from offset 1 of "hello", Read gets the 4 bytes "ello", and the
    // zeroed tail of buf ends the string for EXPECT_STREQ.
    EXPECT_EQ(fs.Seek(fd, 1, SEEK_SET), 1);
    char buf[8] = {};
    EXPECT_EQ(fs.Read(fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ello");
    // Writing "EL" at offset 1 turns the file into "hELlo", so reading 3 bytes from offset 0 gives
    // "hEL".
    EXPECT_EQ(fs.WriteAllAt(fd, "EL", 2, 1), 0);
    EXPECT_EQ(fs.ReadAt(fd, buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "hEL");
    EXPECT_EQ(fs.Seek(fd, 0, SEEK_CUR), 5);  // the positioned calls leave the offset alone
    // Truncating "hELlo" to 2 bytes leaves "hE", which Fstat reports as size 2.
    EXPECT_EQ(fs.Ftruncate(fd, 2), 0);
    struct stat st {};
    EXPECT_EQ(fs.Fstat(fd, st), 0);
    EXPECT_EQ(st.st_size, 2);
    // LOCK_NB makes the call fail at once instead of blocking if the lock were held.
    EXPECT_EQ(fs.Flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(fs.Close(fd), 0);

    EXPECT_EQ(fs.Mkdir(Path("d").c_str(), 0700), 0);
    // A second Mkdir of the same path is expected to return -1 and set errno to EEXIST.
    EXPECT_EQ(fs.Mkdir(Path("d").c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    // The hard link gives f's inode a second name, which after the rename is d/h, so Stat reports
    // st_nlink 2.
    EXPECT_EQ(fs.Link(Path("f").c_str(), Path("d/g").c_str()), 0);
    EXPECT_EQ(fs.Rename(Path("d/g").c_str(), Path("d/h").c_str()), 0);
    std::vector<std::string> names;
    EXPECT_EQ(fs.ListDirectory(dir_.c_str(), names), 0);
    // The listing order is not fixed, so it is sorted; the expected list has no "." or ".."
    // entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(fs.SyncDirectory(dir_.c_str()), 0);
    EXPECT_EQ(fs.Stat(Path("d/h").c_str(), st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(fs.Unlink(Path("d/h").c_str()), 0);
    EXPECT_EQ(fs.Rmdir(Path("d").c_str()), 0);
    // Once d is removed, listing it fails with ENOENT.
    EXPECT_EQ(fs.ListDirectory(Path("d").c_str(), names), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileSystem_iTest, StatAtLooksANameUpInAnOpenDirectoryAndFollowsLinks) {
    FileSystem_i& fs = FileSystem_i::Current();
    std::filesystem::create_directory(Path("d"));
    {
        // The inner block ends the descriptor's scope after the write, before the symlink is made
        // and the directory is opened.
        KaPaxIo::FsDescriptor_t f(fs, fs.Open(Path("d/f").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(fs.WriteAll(f.Get(), "12345", 5), 0);
    }
    std::filesystem::create_symlink(Path("d/f"), Path("d/l"));
    KaPaxIo::FsDescriptor_t dir(fs, fs.Open(Path("d").c_str(), O_RDONLY | O_DIRECTORY, 0));
    ASSERT_TRUE(dir.IsOpen());
    struct stat st {};
    ASSERT_EQ(fs.StatAt(dir.Get(), "f", st), 0);
    EXPECT_EQ(st.st_size, 5);
    // StatAt follows the symlink: "l" reports the regular file and its 5 bytes, not the link
    // itself.
    ASSERT_EQ(fs.StatAt(dir.Get(), "l", st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(fs.StatAt(dir.Get(), "missing", st), -1);
    EXPECT_EQ(errno, ENOENT);
    // A descriptor of -1 is expected to fail with EBADF.
    EXPECT_EQ(fs.StatAt(-1, "f", st), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FileSystem_iTest, RealPathResolvesLinksAndRelativePaths) {
    std::filesystem::create_directory(Path("real"));
    std::filesystem::create_directory_symlink(Path("real"), Path("link"));
    std::string out;
    // "link/." must resolve through the directory symlink; canonical is used for the expected
    // value because the temp directory may itself lie under a symlink.
    ASSERT_EQ(FileSystem_i::Current().RealPath((Path("link") + "/.").c_str(), out), 0);
    EXPECT_EQ(out, std::filesystem::canonical(Path("real")).string());
    EXPECT_EQ(FileSystem_i::Current().RealPath(Path("missing").c_str(), out), -1);
}

TEST_F(FileSystem_iTest, ATestCanPutItsOwnFileSystemInPlaceAndTakeItBack) {
    // Counting overrides only Open and Write, forwarding each to ForwardingFileSystem after
    // bumping its counter.
    struct Counting : KaNuvTest::ForwardingFileSystem {
        int opens = 0;
        int writes = 0;
        int Open(const char* path, int flags, mode_t mode) override {
            ++opens;
            return ForwardingFileSystem::Open(path, flags, mode);
        }
        ssize_t Write(int fd, const void* data, size_t length) override {
            ++writes;
            return ForwardingFileSystem::Write(fd, data, length);
        }
    } counting;
    FileSystem_i* before = &FileSystem_i::Current();
    {
        // The guard installs counting as the current file system for this block; after the block,
        // Current is expected to be the earlier object again.
        KaNuvTest::CurrentFileSystem current(counting);
        EXPECT_EQ(&FileSystem_i::Current(), &counting);
        KaPaxIo::FsDescriptor_t fd(FileSystem_i::Current(),
                                   FileSystem_i::Current().Open(Path("x").c_str(), O_RDWR | O_CREAT, 0600));
        EXPECT_TRUE(fd.IsOpen());
        // A wrapper that changes Write sees the positioned writes too.
        EXPECT_EQ(FileSystem_i::Current().WriteAllAt(fd.Get(), "ab", 2, 3), 0);
        EXPECT_EQ(counting.writes, 1);
        EXPECT_EQ(fd.Close(), 0);
        EXPECT_FALSE(fd.IsOpen());
    }
    EXPECT_EQ(counting.opens, 1);
    EXPECT_EQ(&FileSystem_i::Current(), before);
    // SetCurrent(nullptr) is expected to yield the Posix implementation.
    EXPECT_EQ(FileSystem_i::SetCurrent(nullptr), &FileSystem_i::Posix());
}

TEST_F(FileSystem_iTest, FileStreamsWriteReadAndReportFailures) {
    KaPaxIo::OutputStream_t out(new KaPaxIo::FsFileOutputStreamImpl_t(Path("s").c_str(), 0600, true));
    out.Write("abc", 3);
    out.Close();
    // A second Close is expected not to throw.
    out.Close();
    struct stat st {};
    ASSERT_EQ(::stat(Path("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    KaPaxIo::InputStream_t in(new KaPaxIo::FsFileInputStreamImpl_t(Path("s").c_str()));
    char buf[8];
    EXPECT_EQ(in.Read(buf, 8), 3);
    // Once the 3 bytes are read, Read returns -1 for the end of the stream.
    EXPECT_EQ(in.Read(buf, 8), -1);
    in.Close();
    EXPECT_THROW(in.Read(buf, 8), KaPaxIo::IOException_t);
    // A missing file, or a file whose parent directory is missing, is expected to throw
    // FileNotFoundException_t.
    EXPECT_THROW(KaPaxIo::FsFileInputStreamImpl_t(Path("none").c_str()), KaPaxIo::FileNotFoundException_t);
    EXPECT_THROW(KaPaxIo::FsFileOutputStreamImpl_t(Path("no/dir").c_str(), 0600, false),
                 KaPaxIo::FileNotFoundException_t);
}

}  // namespace
