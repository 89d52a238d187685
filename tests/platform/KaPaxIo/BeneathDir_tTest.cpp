/*
 * Checks BeneathDir_t, which opens, inspects, creates, renames and deletes files by names taken
 * relative to one directory, and refuses names that would resolve outside it. The fixture builds a
 * fresh temporary tree with "in" as the working directory and "out" beside it. "out" holds a
 * canary file whose stat is recorded in SetUp and compared again in TearDown, so any write,
 * replace or rename that escaped "in" fails the test even when that test's own assertions pass.
 * PlantEscapes adds symlinks inside "in" that point out of it, and EscapingNames lists paths that
 * reach "out" through those links or through ".." segments.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include "KaPaxIo/BeneathDir_t.h"
#include "KaPaxIo/FileInputStream_t.h"
#include "KaPaxIo/FileOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaPaxIo;

namespace {

// A directory "in" that the tests work beneath, and beside it "out" with a canary file that
// nothing done beneath "in" may touch.
class BeneathDir : public ::testing::Test {
protected:
    // The steps run in order: make the tree, write the canary, record its stat, then open dir_ on
    // "in". TearDown compares against exactly that state.
    void SetUp() override {
        char tmpl[] = "/tmp/kapaxio-beneath-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        ASSERT_EQ(::mkdir(In("").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(Out("").c_str(), 0700), 0);
        Put(Out("canary"), "canary");
        ASSERT_EQ(::stat(Out("canary").c_str(), &canary_), 0);
        // "in" must exist first, because the constructor throws for a missing directory.
        dir_ = BeneathDir_t(File_t(In("").c_str()));
    }
    void TearDown() override {
        // The canary is checked before the tree is removed, since removal destroys it.
        ExpectCanaryUntouched();
        // The path is quoted for the shell; the mkdtemp template contains no quote.
        std::string cmd = "rm -rf '" + top_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string In(const std::string& name) const { return top_ + "/in/" + name; }
    std::string Out(const std::string& name) const { return top_ + "/out/" + name; }
    static void Put(const std::string& path, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the next step.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The link is created inside "in". A relative target resolves from "in" itself.
    void Link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(::symlink(target.c_str(), In(name).c_str()), 0) << name;
    }
    void ExpectCanaryUntouched() const {
        struct stat now;
        ASSERT_EQ(::stat(Out("canary").c_str(), &now), 0);
        EXPECT_EQ(Get(Out("canary")), "canary");
        // Content, nanosecond modification time and inode together catch both a rewrite in place,
        // which changes mtime, and a replace by rename, which changes the inode.
        EXPECT_EQ(now.st_mtim.tv_sec, canary_.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, canary_.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_ino, canary_.st_ino);
    }
    // Names that lead out of "in" one way or another.
    void PlantEscapes() const {
        // The links leave "in" in different ways: to the file system root, to the parent, to "out"
        // by absolute and by relative path, to the existing canary, and to a file in "out" that
        // does not exist yet.
        Link("/", "root");
        Link("..", "up");
        Link(Out(""), "outAbs");
        Link("../out", "outRel");
        Link("../out/canary", "canary.part");
        Link("../out/fresh", "dangling.part");
    }

    std::string top_;
    struct stat canary_ {};
    BeneathDir_t dir_;
};

// One path goes straight up with ".."; the others go through the planted links or climb two levels
// after a segment "a" that does not exist.
const char* const EscapingNames[] = {"../out/canary", "up/out/canary",   "outAbs/canary",     "outRel/canary",
                                     "canary.part",   "root/etc/passwd", "a/../../out/canary"};

}  // namespace

TEST(BeneathDir_tStatic, RelativeDropsEmptyAndDotSegments) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Empty and "/" become "."; leading, repeated and trailing slashes and "." segments are
    // dropped. ".." is kept, not resolved textually, so "a/../b" stays as it is. Two dots inside a
    // segment, or between backslashes, are just part of a name.
    const Case cases[] = {
        {"", "."},          {"/", "."},           {"a", "a"},   {"/a", "a"},      {"//a//b/", "a/b"},
        {"./a/./b", "a/b"}, {"a/../b", "a/../b"}, {"..", ".."}, {"a..b", "a..b"}, {"a\\..\\b", "a\\..\\b"}};
    for (const Case& c : cases) {
        std::string relative;
        ASSERT_TRUE(BeneathDir_t::Relative(c.in, relative)) << c.in;
        EXPECT_EQ(relative, c.out) << c.in;
    }
    std::string relative;
    // An embedded NUL byte is refused and sets errno to EINVAL.
    EXPECT_FALSE(BeneathDir_t::Relative(std::string("a\0b", 3), relative));
    EXPECT_EQ(errno, EINVAL);
    // A name longer than MaxNameBytes is refused and sets errno to ENAMETOOLONG.
    EXPECT_FALSE(BeneathDir_t::Relative(std::string(BeneathDir_t::MaxNameBytes + 1, 'a'), relative));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(BeneathDir_tStatic, AMissingDirectoryIsRefused) {
    EXPECT_THROW(BeneathDir_t(File_t("/nonexistent/kapaxio-beneath")), IOException_t);
    // A regular file is refused as a directory, just like a missing path.
    EXPECT_THROW(BeneathDir_t(File_t("/etc/passwd")), IOException_t);
    EXPECT_FALSE(BeneathDir_t().IsOpen());
    // A default-constructed object is not open. OpenRead on it returns an empty descriptor instead
    // of throwing.
    EXPECT_FALSE(BeneathDir_t().OpenRead("x"));
}

TEST_F(BeneathDir, ReadsWhatLiesBeneath) {
    ASSERT_EQ(::mkdir(In("sub").c_str(), 0700), 0);
    Put(In("sub/f"), "hello");
    Link("sub/f", "inner");
    // A leading slash, a doubled slash, "./", a ".." that stays inside, and a symlink that points
    // inside all reach the same file.
    for (const char* name : {"sub/f", "/sub/f", "sub//f", "./sub/f", "sub/../sub/f", "inner"}) {
        FileDescriptor_t fd = dir_.OpenRead(name);
        ASSERT_TRUE(fd) << name;
        FileInputStream_t in(std::move(fd), name);
        char buffer[16];
        EXPECT_EQ(in.Read(buffer, sizeof buffer), 5) << name;
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_TRUE(dir_.IsFile(name));
    }
    // PathOf maps a name onto the directory's own path; the leading slash is still taken as
    // relative.
    EXPECT_EQ(dir_.PathOf("/sub/f").GetPath(), File_t(In("sub/f").c_str()).GetPath());
    // The empty name stands for the directory itself.
    EXPECT_TRUE(dir_.IsDirectory(""));
    EXPECT_TRUE(dir_.IsDirectory("sub"));
    EXPECT_FALSE(dir_.Exists("missing"));
    // A descriptor of a directory is no input stream.
    EXPECT_THROW(FileInputStream_t(dir_.OpenRead("sub"), "sub"), FileNotFoundException_t);
}

TEST_F(BeneathDir, NothingOutsideIsReachable) {
    PlantEscapes();
    for (const char* name : EscapingNames) {
        errno = 0;
        EXPECT_FALSE(dir_.OpenRead(name)) << name;
        EXPECT_FALSE(dir_.Exists(name)) << name;
        EXPECT_FALSE(dir_.IsFile(name)) << name;
        EXPECT_FALSE(dir_.OpenWrite(name, false)) << name;
        EXPECT_FALSE(dir_.OpenWrite(name, true)) << name;
        // Creating directories below an escaping name is refused too.
        EXPECT_FALSE(dir_.Mkdirs(std::string(name) + "/d")) << name;
    }
    // These four names reach the canary through a directory. The two .part links are left out
    // here, because deleting them removes the link itself.
    for (const char* name : {"../out/canary", "up/out/canary", "outAbs/canary", "outRel/canary"})
        EXPECT_FALSE(dir_.Delete(name)) << name;
    // A link whose target does not exist yet is not created through.
    EXPECT_FALSE(dir_.OpenWrite("dangling.part", false));
    // No file was created at the dangling link's target in "out".
    EXPECT_NE(::access(Out("fresh").c_str(), F_OK), 0);
    // CanWrite is false for a link that leads to a directory outside "in".
    EXPECT_FALSE(dir_.CanWrite("outAbs"));
    EXPECT_FALSE(dir_.CanWrite("up"));
}

TEST_F(BeneathDir, DeleteRemovesALinkNotItsTarget) {
    PlantEscapes();
    // Deleting a link removes only the link. TearDown then confirms the canary it pointed to is
    // intact.
    EXPECT_TRUE(dir_.Delete("canary.part"));
    // "/root" is the link to "/"; only the link goes away.
    EXPECT_TRUE(dir_.Delete("/root"));
    EXPECT_EQ(::access(In("canary.part").c_str(), F_OK), -1);
    Put(In("plain"), "x");
    EXPECT_TRUE(dir_.Delete("plain"));
    // A second Delete of the same name returns false, since it is gone.
    EXPECT_FALSE(dir_.Delete("plain"));
    ASSERT_EQ(::mkdir(In("empty").c_str(), 0700), 0);
    EXPECT_TRUE(dir_.Delete("empty"));
    // Names that mean the directory itself or its parent are refused, and the directory is still
    // there afterwards.
    for (const char* name : {"", "/", ".", "..", "a/.."}) EXPECT_FALSE(dir_.Delete(name)) << name;
    EXPECT_TRUE(dir_.IsDirectory(""));
}

TEST_F(BeneathDir, OpenWriteCreatesReplacesOrAppends) {
    {
        // With false the file is created or truncated; with true the bytes are appended.
        FileOutputStream_t out(dir_.OpenWrite("f", false), "f");
        out.Write("abc", 3);
        out.Close();
    }
    {
        FileOutputStream_t out(dir_.OpenWrite("f", true), "f");
        out.Write("de", 2);
        out.Close();
    }
    EXPECT_EQ(Get(In("f")), "abcde");
    {
        // Opening the existing file with false truncates it, so only "z" remains.
        FileOutputStream_t out(dir_.OpenWrite("/f", false), "f");
        out.Write("z", 1);
        out.Close();
    }
    EXPECT_EQ(Get(In("f")), "z");
    struct stat st;
    ASSERT_TRUE(dir_.Stat("f", st));
    EXPECT_EQ(st.st_size, 1);
    // An empty descriptor makes FileOutputStream_t throw FileNotFoundException_t, so a failed
    // OpenWrite passed straight on comes up as that exception.
    EXPECT_THROW(FileOutputStream_t(FileDescriptor_t(), "none"), FileNotFoundException_t);
}

TEST_F(BeneathDir, OpenWriteRefusesWhatIsNoRegularFile) {
    ASSERT_EQ(::mkdir(In("d").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
    // A directory is refused in both modes and is left in place.
    EXPECT_FALSE(dir_.OpenWrite("d", false));
    EXPECT_FALSE(dir_.OpenWrite("d", true));
    // No reader: the open fails at once instead of waiting for one.
    EXPECT_FALSE(dir_.OpenWrite("fifo", false));
    // The empty name is the directory itself, which cannot be opened for writing.
    EXPECT_FALSE(dir_.OpenWrite("", false));
    EXPECT_TRUE(dir_.IsDirectory("d"));
}

TEST_F(BeneathDir, MkdirsMakesEveryMissingParent) {
    // Every missing parent is created. Calling again on an existing path still succeeds, as do
    // leading and trailing slashes and the empty name.
    EXPECT_TRUE(dir_.Mkdirs("a/b/c"));
    EXPECT_TRUE(dir_.IsDirectory("a/b/c"));
    EXPECT_TRUE(dir_.Mkdirs("a/b/c"));
    EXPECT_TRUE(dir_.Mkdirs("/a/x/"));
    EXPECT_TRUE(dir_.Mkdirs(""));
    Put(In("file"), "x");
    // A regular file in the way makes Mkdirs fail.
    EXPECT_FALSE(dir_.Mkdirs("file/sub"));
    ASSERT_EQ(::mkdir(In("real").c_str(), 0700), 0);
    Link("real", "alias");
    // A link in a middle segment that points inside "in" is followed, so "made" appears under
    // "real".
    EXPECT_TRUE(dir_.Mkdirs("alias/made"));
    EXPECT_TRUE(dir_.IsDirectory("real/made"));
    PlantEscapes();
    // Links or ".." leading out are refused, and nothing appears in "out".
    EXPECT_FALSE(dir_.Mkdirs("outAbs/new"));
    EXPECT_FALSE(dir_.Mkdirs("../out/new"));
    EXPECT_NE(::access(Out("new").c_str(), F_OK), 0);
}

TEST_F(BeneathDir, RenameMovesBetweenDirectories) {
    ASSERT_EQ(::mkdir(Out("second").c_str(), 0700), 0);
    // A second object rooted inside "out" shows that Rename moves files between two different
    // BeneathDir_t objects.
    const BeneathDir_t second(File_t(Out("second").c_str()));
    Put(In("f"), "content");
    // The destination's leading slash is taken relative to the second directory.
    EXPECT_TRUE(BeneathDir_t::Rename(dir_, "f", second, "/g"));
    EXPECT_EQ(Get(Out("second/g")), "content");
    EXPECT_FALSE(dir_.Exists("f"));
    EXPECT_TRUE(BeneathDir_t::Rename(second, "g", dir_, "f"));
    // Renaming a file onto itself succeeds and keeps its content.
    EXPECT_TRUE(BeneathDir_t::Rename(dir_, "f", dir_, "f"));
    EXPECT_EQ(Get(In("f")), "content");
    // A missing source makes Rename return false.
    EXPECT_FALSE(BeneathDir_t::Rename(dir_, "missing", dir_, "x"));
    PlantEscapes();
    // Escaping destinations, an escaping source and ".." as a destination are all refused.
    EXPECT_FALSE(BeneathDir_t::Rename(dir_, "f", dir_, "../out/canary"));
    EXPECT_FALSE(BeneathDir_t::Rename(dir_, "f", dir_, "outAbs/canary"));
    EXPECT_FALSE(BeneathDir_t::Rename(dir_, "up/out/canary", dir_, "stolen"));
    EXPECT_FALSE(BeneathDir_t::Rename(dir_, "f", dir_, ".."));
    // The last segment is not followed: the link is replaced, its target stays.
    EXPECT_TRUE(BeneathDir_t::Rename(dir_, "f", dir_, "canary.part"));
    // "canary.part" is now a regular file inside "in" holding "content"; TearDown confirms the
    // real canary kept its own content.
    EXPECT_EQ(Get(In("canary.part")), "content");
}

TEST_F(BeneathDir, CreateTempFileMakesNewEmptyFiles) {
    std::set<std::string> names;
    // Twenty calls must give twenty different names.
    for (int i = 0; i < 20; ++i) {
        const std::string name = dir_.CreateTempFile("NUVFX");
        // Each name starts with the prefix, ends with the default ".tmp" suffix and has no
        // directory part. The file behind it is regular, empty and has mode 0600.
        EXPECT_EQ(name.rfind("NUVFX", 0), 0u) << name;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        EXPECT_EQ(name.find('/'), std::string::npos);
        struct stat st;
        ASSERT_EQ(::lstat(In(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    // An empty suffix is allowed.
    EXPECT_TRUE(dir_.CreateTempFile("p", "").starts_with("p"));
    // A slash in the prefix or the suffix, or a prefix longer than MaxAffixBytes, throws
    // IllegalArgumentError_t.
    EXPECT_THROW(dir_.CreateTempFile("a/b"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(dir_.CreateTempFile("p", "/x"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(dir_.CreateTempFile(std::string(File_t::MaxAffixBytes + 1, 'p')), KaPaxMsg::IllegalArgumentError_t);
}

TEST_F(BeneathDir, CanWriteFollowsThePermissions) {
    // Mode 0500 gives read and search permission but no write permission.
    ASSERT_EQ(::mkdir(In("ro").c_str(), 0500), 0);
    EXPECT_TRUE(dir_.CanWrite(""));
    // The check is skipped for the superuser, who can write regardless of mode bits.
    if (::geteuid() != 0) {
        EXPECT_FALSE(dir_.CanWrite("ro"));
    }
    // A missing name reads as not writable.
    EXPECT_FALSE(dir_.CanWrite("missing"));
    EXPECT_TRUE(dir_.Mkdirs("w"));
    EXPECT_TRUE(dir_.CanWrite("/w"));
}
