/*
 * Tests Library_t and Function_t against the C library that this process already has loaded, found
 * by asking dladdr about one of its functions. Each fixture test makes a temporary directory and
 * sets it as the product root through Dir_t::SetRoot. It then puts symlinks to the C library in
 * that root's lib/ directory, so bare names resolve there. TearDown resets the root and deletes
 * the directory. The tests cover absolute paths, bare-name lookup and its refusals, files that are
 * not libraries, and a Function_t that keeps its library mapped after every Library_t is gone.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gnu/libc-version.h>
#include <string>
#include <unistd.h>

#include "KaPaxLib/Library_t.h"
#include "KaPaxRuntime/Dir_t.h"

using KaPaxLib::Function_t;
using KaPaxLib::Library_t;
namespace fs = std::filesystem;

namespace {

// The C library's own file: a real shared library every process has loaded.
std::string LibcPath() {
    Dl_info info{};
    // dladdr returns zero when the address lies in no loaded object; the empty result then makes
    // SetUp fail its assertion instead of linking to an empty path.
    if (!dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) || !info.dli_fname) return {};
    // canonical resolves symlinks, so GetPath comparisons and the links made by Link use the real
    // file's path.
    return fs::canonical(info.dli_fname).string();
}

// A product root in a fresh temporary directory whose lib/ holds links to the C library.
class LibraryDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        libc_ = LibcPath();
        ASSERT_FALSE(libc_.empty());
        // mkdtemp replaces the six X characters in place and returns null on failure, so the
        // template must be a writable array, not a literal.
        char tmpl[] = "/tmp/kapaxlib-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "lib");
        // From here on, bare names given to Library_t are looked up in root_/lib, as the tests
        // below rely on.
        KaPaxRuntime::Dir_t::SetRoot(root_.c_str());
    }
    void TearDown() override {
        // The root is set back with nullptr before the directory it named is removed.
        KaPaxRuntime::Dir_t::SetRoot(nullptr);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // Linking to the C library gives each test a loadable library under any file name it picks.
    void Link(const char* name) { fs::create_symlink(libc_, root_ / "lib" / name); }

    std::string libc_;
    fs::path root_;
};

}  // namespace

TEST_F(LibraryDirTest, AbsolutePathLoadsAndGivesCallableFunctions) {
    Library_t lib(libc_.c_str());
    ASSERT_TRUE(lib.IsLoaded()) << lib.GetError().Std();
    EXPECT_EQ(lib.GetPath(), libc_.c_str());
    Function_t f = lib.GetFunction("gnu_get_libc_version");
    ASSERT_FALSE(f.IsNull());
    auto version = f.As<const char* (*)()>();
    // Calling through the converted pointer must reach the same function the test program links
    // to.
    EXPECT_STREQ(version(), gnu_get_libc_version());
    EXPECT_EQ(f.GetPointer(), reinterpret_cast<void*>(version));
}

TEST_F(LibraryDirTest, MissingFunctionIsNull) {
    Library_t lib(libc_.c_str());
    ASSERT_TRUE(lib.IsLoaded());
    Function_t f = lib.GetFunction("kanuv_no_such_function");
    EXPECT_TRUE(f.IsNull());
    EXPECT_EQ(f.GetPointer(), nullptr);
    EXPECT_EQ(f.As<void (*)()>(), nullptr);
    // An empty name and a default-constructed Function_t both give a null function rather than an
    // error.
    EXPECT_TRUE(lib.GetFunction("").IsNull());
    EXPECT_TRUE(Function_t().IsNull());
}

TEST_F(LibraryDirTest, BareNameIsFoundInTheProductLibraryDirectory) {
    struct {
        const char* file;
        const char* name;
    } cases[] = {{"exact.so.1", "exact.so.1"}, {"plain.so", "plain"}, {"libshort.so", "short"}};
    for (const auto& c : cases) {
        Link(c.file);
        Library_t lib(c.name);
        ASSERT_TRUE(lib.IsLoaded()) << c.name << ": " << lib.GetError().Std();
        // GetPath reports the link's path in lib/, not the C library file it points to.
        EXPECT_EQ(lib.GetPath(), (root_ / "lib" / c.file).c_str());
        EXPECT_FALSE(lib.GetFunction("gnu_get_libc_version").IsNull());
    }
}

TEST_F(LibraryDirTest, BareNameIsNeverLookedUpAlongTheSearchPath) {
    // Loadable by dlopen's own search, but not in the product's directory.
    Library_t lib("libc.so.6");
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_FALSE(lib.GetError().IsEmpty());
    // After a failed load, GetFunction still answers with a null Function_t.
    EXPECT_TRUE(lib.GetFunction("gnu_get_libc_version").IsNull());
}

TEST_F(LibraryDirTest, RelativeAndDotDotNamesAreRefused) {
    Link("libok.so");
    fs::create_directories(root_ / "lib" / "sub");
    fs::create_symlink(libc_, root_ / "lib" / "sub" / "libok.so");
    // An absolute path with a .. component that names an existing link, yet must be refused like
    // the relative forms.
    const std::string viaDotDot = (root_ / "lib" / "sub" / ".." / "libok.so").string();
    // Subdirectory paths, ./ and ../ prefixes, a bare .., the absolute .. path and an empty name
    // must each fail with a non-empty error.
    for (const std::string& name : {std::string("sub/libok.so"), std::string("./libok.so"),
                                    std::string("../lib/libok.so"), std::string(".."), viaDotDot, std::string("")}) {
        Library_t lib(name);
        EXPECT_FALSE(lib.IsLoaded()) << name;
        EXPECT_FALSE(lib.GetError().IsEmpty()) << name;
    }
    // A null C string is refused like the empty name.
    EXPECT_FALSE(Library_t(static_cast<const char*>(nullptr)).IsLoaded());
}

TEST_F(LibraryDirTest, FilesThatAreNoLibrariesFailCleanly) {
    // The file is found by the lib prefix and .so rule but holds text, so loading fails; the check
    // expects the error text to contain the name "junk".
    std::ofstream(root_ / "lib" / "libjunk.so") << "not an ELF file";
    Library_t junk("junk");
    EXPECT_FALSE(junk.IsLoaded());
    EXPECT_NE(junk.GetError().Find("junk"), -1);
    Library_t missing((root_ / "lib" / "libnothere.so").c_str());
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_FALSE(missing.GetError().IsEmpty());
}

namespace {
bool IsMapped(const std::string& path) {
    // RTLD_NOLOAD returns a handle only when the library is already mapped and raises its
    // reference count, so the dlclose balances that.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}
}  // namespace

TEST_F(LibraryDirTest, FunctionKeepsItsLibraryLoaded) {
    // A small system library beside the C library that this program has not loaded itself.
    const std::pair<const char*, const char*> choices[] = {{"libbz2.so.1.0", "BZ2_bzlibVersion"},
                                                           {"liblzma.so.5", "lzma_version_string"},
                                                           {"libzstd.so.1", "ZSTD_versionString"},
                                                           {"libz.so.1", "zlibVersion"}};
    std::string path, function;
    // The first library in the C library's directory that exists and is not yet mapped is picked,
    // so the later IsMapped checks see only what Library_t and Function_t hold.
    for (const auto& [file, fn] : choices) {
        std::string p = (fs::path(libc_).parent_path() / file).string();
        if (fs::exists(p) && !IsMapped(p)) {
            path = p;
            function = fn;
            break;
        }
    }
    if (path.empty()) GTEST_SKIP() << "no unloaded system library to try with";
    Function_t f;
    {
        Library_t lib(path.c_str());
        ASSERT_TRUE(lib.IsLoaded()) << lib.GetError().Std();
        // The function comes from a copy, and both Library_t objects end with this block, so only
        // f can keep the library mapped afterwards.
        Library_t copy = lib;
        f = copy.GetFunction(function.c_str());
    }
    ASSERT_FALSE(f.IsNull()) << path;
    EXPECT_TRUE(IsMapped(path));
    EXPECT_NE(f.As<const char* (*)()>()(), nullptr);
    // Assigning an empty Function_t drops the last hold, after which the library must no longer be
    // mapped.
    f = Function_t();
    EXPECT_FALSE(IsMapped(path));
}
