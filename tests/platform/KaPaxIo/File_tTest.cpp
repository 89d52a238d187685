/*
 * Tests File_t path normalisation, queries on real files, the file streams, directory creation,
 * renaming and deletion, temp files, and DirLister_t with and without a prefix filter. The TempDir
 * fixture makes a fresh directory under /tmp for each test and deletes it with rm -rf. Put writes
 * a whole file through FileOutputStream_t, replacing any earlier content. TempFileInDir reuses
 * that fixture under its own name.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "KaPaxIo/DataInputStream_t.h"
#include "KaPaxIo/DirLister_t.h"
#include "KaPaxIo/FileInputStream_t.h"
#include "KaPaxIo/FileOutputStream_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;
using KaPaxStr::String_t;

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the template in place, so it must be a writable array, not a string
        // literal.
        char tmpl[] = "/tmp/kapaxio-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The shell removes the whole tree, and a nonzero exit status fails the test.
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Put(const std::string& name, const std::string& content) const {
        FileOutputStream_t out(Path(name).c_str());
        out.Write(content.data(), static_cast<int>(content.size()));
        out.Close();
    }
    std::string dir_;
};

// A separate fixture name groups the CreateTempFile tests apart while they share TempDir's setup
// and cleanup.
class TempFileInDir : public TempDir {};

}  // namespace

TEST(File_t, PathNormalisation) {
    struct Case {
        const char* in;
        const char* path;
        const char* name;
        const char* parent;
    };
    // Each case gives the input, then the expected path, name and parent. A null parent means no
    // parent: "./a" drops its "./" and has none, "/" has an empty name, and ".." is kept as
    // written, not collapsed.
    const Case cases[] = {
        {"/a//b/./c/", "/a/b/c", "c", "/a/b"},
        {"a/b", "a/b", "b", "a"},
        {"./a", "a", "a", nullptr},
        {"/", "/", "", nullptr},
        {"/x", "/x", "x", "/"},
        {"a/../b", "a/../b", "b", "a/.."},
        {".", ".", ".", nullptr},
        {"", "", "", nullptr},
    };
    for (const auto& c : cases) {
        File_t f(c.in);
        EXPECT_EQ(f.GetPath(), c.path) << c.in;
        EXPECT_EQ(f.GetName(), c.name) << c.in;
        EXPECT_EQ(f.GetParent(), String_t(c.parent)) << c.in;
    }
    // An absolute child such as "/x/y" is appended under the base, not used in place of it, and
    // the base's trailing slash is dropped.
    EXPECT_EQ(File_t(File_t("/base/"), "/x/y").GetPath(), "/base/x/y");
    EXPECT_EQ(File_t(String_t("base"), "n").GetPath(), "base/n");
    EXPECT_TRUE(File_t("/a/b/") == File_t("/a//b"));
    EXPECT_TRUE(File_t("/a/b") != File_t("/a/c"));
    EXPECT_EQ(File_t::SeparatorChar, '/');
    // SeparatorChar is used both as a value and as a call, and both forms must give '/'.
    EXPECT_EQ(File_t::SeparatorChar(), '/');
    String_t withSep("dir");
    withSep += File_t::SeparatorChar;
    EXPECT_EQ(withSep, "dir/");
    // A relative path is made absolute against the working directory, so only its start and end
    // are checked.
    EXPECT_TRUE(File_t("rel").GetAbsolutePath().StartsWith("/"));
    EXPECT_TRUE(File_t("rel").GetAbsolutePath().EndsWith("/rel"));
}

TEST_F(TempDir, FileQueriesAndStreams) {
    const std::string data = KaNuvTest::Pattern(20000);
    Put("f", data);
    File_t f(Path("f"));
    EXPECT_TRUE(f.Exists());
    EXPECT_TRUE(f.IsFile());
    EXPECT_FALSE(f.IsDirectory());
    EXPECT_EQ(f.Length(), 20000);
    // LastModified is expected within 60 seconds of now, leaving room for a slow run.
    EXPECT_LE(std::abs(static_cast<long long>(f.LastModified() - std::time(nullptr))), 60);
    EXPECT_TRUE(f.CanRead());
    EXPECT_TRUE(f.CanWrite());

    FileInputStream_t in(f);
    EXPECT_EQ(in.Available(), 20000);
    // Read() returns the byte as an unsigned value, so it is compared with the first byte cast to
    // unsigned char.
    EXPECT_EQ(in.Read(), static_cast<unsigned char>(data[0]));
    // One byte read plus 9 skipped puts the stream at offset 10, leaving 20000 - 10 = 19990
    // available.
    EXPECT_EQ(in.Skip(9), 9);
    EXPECT_EQ(in.Available(), 20000 - 10);
    // Chunks of 777 do not divide 19990, so the last read is partial.
    EXPECT_EQ(KaNuvTest::ReadAll(in, 777), data.substr(10));
    // Skip at the end of the file returns 0.
    EXPECT_EQ(in.Skip(5), 0);
    in.Close();
    EXPECT_THROW(in.Read(), IOException_t);

    // With true the stream appends, so the 4 bytes of "tail" make the length 20004; the Put that
    // follows replaces the file, giving 5.
    FileOutputStream_t app(String_t(Path("f")), true);
    app.Write("tail", 4);
    app.Close();
    EXPECT_EQ(f.Length(), 20004);
    Put("f", "short");
    EXPECT_EQ(f.Length(), 5);

    EXPECT_THROW(FileInputStream_t(Path("missing").c_str()), FileNotFoundException_t);
    // A directory cannot be opened as an input file, and this too throws FileNotFoundException_t.
    EXPECT_THROW(FileInputStream_t(dir_.c_str()), FileNotFoundException_t);
    EXPECT_THROW(FileOutputStream_t(Path("no/such/dir").c_str()), FileNotFoundException_t);
    File_t missing(Path("missing"));
    EXPECT_FALSE(missing.Exists());
    // A missing file reports length 0 and time 0 instead of throwing.
    EXPECT_EQ(missing.Length(), 0);
    EXPECT_EQ(missing.LastModified(), 0);
}

TEST_F(TempDir, LinesFromAFile) {
    // Both CRLF and LF end a line, and the last line is returned without a terminator; the read
    // after it throws EOFException_t.
    Put("lines", "one\r\ntwo\nthree");
    DataInputStream_t in{FileInputStream_t(Path("lines").c_str())};
    EXPECT_EQ(in.ReadLine(), "one");
    EXPECT_EQ(in.ReadLine(), "two");
    EXPECT_EQ(in.ReadLine(), "three");
    EXPECT_THROW(in.ReadLine(), EOFException_t);
}

TEST_F(TempDir, DirectoriesRenameAndDelete) {
    File_t deep(Path("a/b/c/"));
    // Mkdir fails while a, a/b are missing; Mkdirs creates the whole chain, and both return false
    // once the directory exists.
    EXPECT_FALSE(deep.Mkdir());
    EXPECT_TRUE(deep.Mkdirs());
    EXPECT_TRUE(deep.IsDirectory());
    EXPECT_FALSE(deep.Mkdirs());
    EXPECT_FALSE(deep.Mkdir());
    File_t c2(Path("a/b/c2"));
    EXPECT_TRUE(c2.Mkdir());

    Put("x", "content");
    File_t x(Path("x")), y(Path("a/y"));
    EXPECT_TRUE(x.RenameTo(y));
    EXPECT_FALSE(x.Exists());
    EXPECT_EQ(y.Length(), 7);
    // The source is gone after the first rename, so a second one returns false.
    EXPECT_FALSE(x.RenameTo(y));

    EXPECT_FALSE(File_t(Path("a")).Delete());  // not empty
    EXPECT_TRUE(y.Delete());
    EXPECT_TRUE(c2.Delete());
    EXPECT_FALSE(c2.Exists());
    EXPECT_FALSE(c2.Delete());
}

TEST_F(TempDir, TempFiles) {
    File_t dir(dir_);
    // A Null suffix gives the default ".tmp", while an empty suffix gives a name without it.
    File_t t1 = File_t::CreateTempFile("NUVFX", String_t::Null, dir);
    File_t t2 = File_t::CreateTempFile("NUVFX", "", dir);
    EXPECT_NE(t1, t2);
    EXPECT_TRUE(t1.IsFile());
    EXPECT_EQ(t1.Length(), 0);
    EXPECT_EQ(t1.GetParent(), String_t(dir_));
    EXPECT_TRUE(t1.GetName().StartsWith("NUVFX"));
    EXPECT_TRUE(t1.GetName().EndsWith(".tmp"));
    EXPECT_FALSE(t2.GetName().EndsWith(".tmp"));
    struct stat st;
    ASSERT_EQ(::stat(t1.GetPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A prefix with a path part is rejected, and a missing directory throws IOException_t.
    EXPECT_THROW(File_t::CreateTempFile("../x", "", dir), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(File_t::CreateTempFile("p", "", File_t(Path("none"))), IOException_t);
}

TEST_F(TempDir, DirListerWithPrefix) {
    // "snf" is shorter than the prefix and "other" does not match, so both are filtered out;
    // "snfdDir" is a directory yet still listed, since the filter goes by name only.
    for (const char* n : {"snfd1", "snfd2", "other", "snf"}) Put(n, "");
    ASSERT_TRUE(File_t(Path("snfdDir")).Mkdir());

    std::set<std::string> all, pre;
    for (DirLister_t l(dir_); !l.IsAtEnd(); l.Next()) all.insert(l.GetCurrentFile().GetName().Std());
    EXPECT_EQ(all, (std::set<std::string>{"snfd1", "snfd2", "other", "snf", "snfdDir"}));

    for (DirLister_t l(File_t(dir_), DirLister_t::Filter_t::Prefix("snfd")); !l.IsAtEnd(); l.Next()) {
        EXPECT_EQ(l.GetCurrentFile().GetParent(), String_t(dir_));
        pre.insert(l.GetCurrentFile().GetName().Std());
    }
    EXPECT_EQ(pre, (std::set<std::string>{"snfd1", "snfd2", "snfdDir"}));

    DirLister_t none(dir_, DirLister_t::Filter_t::Prefix("zzz"));
    EXPECT_TRUE(none.IsAtEnd());
    // Asking for the current file once the lister is at its end throws IllegalStateError_t.
    EXPECT_THROW(none.GetCurrentFile(), KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(DirLister_t(String_t(Path("missing"))), FileNotFoundException_t);
}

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
    // Two calls with the same prefix in the same directory must give two distinct files.
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.IsFile());
}

TEST_F(TempFileInDir, BadPrefixOrMissingDirectory) {
    const File_t dir(dir_.c_str());
    // A prefix holding a separator throws IllegalArgumentError_t; a missing directory throws
    // IOException_t.
    EXPECT_THROW(File_t::CreateTempFile("a/b", dir), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(File_t::CreateTempFile("NUVFX", File_t(dir, "missing")), KaPaxIo::IOException_t);
}
