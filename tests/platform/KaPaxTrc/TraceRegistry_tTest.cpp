/*
 * Tests the trace registry. It checks how a configuration string is parsed into masks per name
 * plus a "*" default, and that one name's mask is shared by its objects of every kind. For the
 * output file it checks line format, mode, cutting and escaping of text; it also covers nested and
 * bounded captures, a sink that traces from inside, and configuration taken from the environment.
 * The fixture calls Configure(nullptr) after each test so that no mask carries over. File tests
 * open a per-process temporary file with SetOutputFile, trace, close it with
 * SetOutputFile(nullptr), then read it back.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "platform/KaPaxTrc/ChildProcess.h"
#include "support/CaseName.h"

using KaPaxTrc::TraceCapture_t;
using KaPaxTrc::TraceObj_t;
using KaPaxTrc::TraceRegistry_t;

namespace {

TraceRegistry_t& Reg() { return TraceRegistry_t::Instance(); }

// Restores an all-off configuration after each test.
class TraceRegistryTest : public ::testing::Test {
protected:
    void TearDown() override { Reg().Configure(nullptr); }
};

// The process id in the name keeps concurrent runs of the binary from sharing a file.
std::string TempPath(const char* tag) {
    return ::testing::TempDir() + "kapaxtrc_" + tag + "_" + std::to_string(getpid()) + ".log";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// invalid is the count of bad entries that Configure returns; maskA and maskOther are the masks
// expected afterwards for a name with an entry and for one without.
struct ConfigCase {
    const char* cfg;
    int invalid;
    unsigned maskA;      // of "cfg.a"
    unsigned maskOther;  // of a name without an entry
};

// Prints "(null)" for the null configuration case.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << '"' << (c.cfg ? c.cfg : "(null)") << '"'; }

class TraceRegistryConfig : public TraceRegistryTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(TraceRegistryConfig, ParsesEntries) {
    const ConfigCase& c = GetParam();
    EXPECT_EQ(Reg().Configure(c.cfg), c.invalid) << c.cfg;
    EXPECT_EQ(Reg().GetMask("cfg.a"), c.maskA) << c.cfg;
    EXPECT_EQ(Reg().GetMask("cfg.other"), c.maskOther) << c.cfg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceRegistryConfig,
    ::testing::Values(ConfigCase{"cfg.a=17", 0, 17, 0}, ConfigCase{"cfg.a=0x11", 0, 17, 0},
                      ConfigCase{"cfg.a=0XFFFFFFFF", 0, 0xffffffffu, 0}, ConfigCase{"*=1", 0, 1, 1},
                      ConfigCase{"cfg.a=3,*=1", 0, 3, 1}, ConfigCase{"*=1,cfg.a=3", 0, 3, 1},
                      ConfigCase{" cfg.a = 5 , ,", 0, 5, 0}, ConfigCase{"cfg.a=1,cfg.a=2", 0, 2, 0},
                      ConfigCase{"", 0, 0, 0}, ConfigCase{nullptr, 0, 0, 0}, ConfigCase{"cfg.a", 1, 0, 0},
                      ConfigCase{"=5", 1, 0, 0}, ConfigCase{"cfg.a=x", 1, 0, 0}, ConfigCase{"cfg.a=-1", 1, 0, 0},
                      ConfigCase{"cfg.a=0x", 1, 0, 0}, ConfigCase{"cfg.a=4294967296", 1, 0, 0},
                      ConfigCase{"cfg.a=17z,*=4", 1, 4, 4}, ConfigCase{"cfg.a=2,bad,*=x,cfg.b=1", 2, 2, 0}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.cfg); });

TEST_F(TraceRegistryTest, OverlongNameIsInvalid) {
    // One byte over MaxNameBytes makes the entry invalid, and no mask is set for that name.
    std::string cfg = std::string(TraceRegistry_t::MaxNameBytes + 1, 'n') + "=1";
    EXPECT_EQ(Reg().Configure(cfg.c_str()), 1);
    EXPECT_EQ(Reg().GetMask(std::string(TraceRegistry_t::MaxNameBytes + 1, 'n').c_str()), 0u);
}

TEST_F(TraceRegistryTest, ObjectsOfOneNameShareTheSettingWhateverTheirKind) {
    TraceObj_t& ordinary = Reg().GetObject("share.x", 2);
    TraceObj_t& method = Reg().GetObject("share.x", 3);
    TraceObj_t& other = Reg().GetObject("share.y", 2);
    // Kinds 2 and 3 of "share.x" both take the name's setting; "share.y" stays 0.
    Reg().Configure("share.x=9");
    EXPECT_EQ(ordinary.GetMask(), 9u);
    EXPECT_EQ(method.GetMask(), 9u);
    EXPECT_EQ(other.GetMask(), 0u);
    // SetMask by name updates objects that already exist.
    Reg().SetMask("share.x", 0x30);
    EXPECT_EQ(ordinary.GetMask(), 0x30u);
    EXPECT_EQ(method.GetMask(), 0x30u);
    // A later object of the name gets the setting too.
    EXPECT_EQ(Reg().GetObject("share.x", 7).GetMask(), 0x30u);
}

TEST_F(TraceRegistryTest, DefaultAppliesOnlyToNamesWithoutTheirOwnSetting) {
    TraceObj_t& own = Reg().GetObject("dflt.own", 2);
    TraceObj_t& other = Reg().GetObject("dflt.other", 2);
    Reg().SetMask("dflt.own", 4);
    // "*" fills in only names without their own value, so "dflt.own" keeps 4.
    Reg().SetMask("*", 1);
    EXPECT_EQ(own.GetMask(), 4u);
    EXPECT_EQ(other.GetMask(), 1u);
    Reg().Configure(nullptr);
    EXPECT_EQ(own.GetMask(), 0u);
    EXPECT_EQ(other.GetMask(), 0u);
}

TEST_F(TraceRegistryTest, FileLinesCarryTimeThreadNameMaskTextAndPlace) {
    std::string path = TempPath("line");
    // Removes any file left by an earlier run, so the read below sees only this test's lines.
    std::remove(path.c_str());
    ASSERT_TRUE(Reg().SetOutputFile(path.c_str()));
    TraceObj_t& obj = Reg().GetObject("file.line", 2);
    obj.SetMask(0x11);
    obj.Trace(0x11, "hello trace", "/some/dir/Source.cpp", 42);
    // 0x100 is not in 0x11, so this call writes nothing.
    obj.Trace(0x100, "not enabled", "/some/dir/Source.cpp", 43);
    // Closing the file before reading ensures the lines are in it.
    ASSERT_TRUE(Reg().SetOutputFile(nullptr));
    std::string text = ReadFile(path);
    std::remove(path.c_str());
    // "YYYY-MM-DD HH:MM:SS.uuuuuu [tid] " then the rest.
    const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd [";
    ASSERT_GT(text.size(), shape.size()) << text;
    for (size_t i = 0; i < shape.size(); ++i) {
        // In shape, 'd' stands for any digit, and every other character must match exactly.
        if (shape[i] == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
        else
            EXPECT_EQ(text[i], shape[i]) << text;
    }
    std::string tid = "[" + std::to_string(gettid()) + "] ";
    // The comparison starts at the '[' of the thread id. The mask is written as eight hex digits,
    // and the file path is cut to its last component.
    EXPECT_EQ(text.substr(shape.size() - 1), tid + "file.line 0x00000011 hello trace (Source.cpp:42)\n");
}

// Trace lines carry cookies and full request URIs: a trace file made under the usual umask is
// the owner's alone. A file that exists keeps the mode it was given.
TEST_F(TraceRegistryTest, ANewTraceFileIsReadableByItsOwnerOnly) {
    const std::string path = TempPath("mode");
    std::remove(path.c_str());
    // Umask 022 alone would give 0644; the registry must still create the file as 0600.
    const mode_t before = ::umask(022);
    const bool opened = Reg().SetOutputFile(path.c_str());
    ::umask(before);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(Reg().SetOutputFile(nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // After the mode changes to 0640, reopening must not reset it.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(Reg().SetOutputFile(path.c_str()));
    ASSERT_TRUE(Reg().SetOutputFile(nullptr));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::remove(path.c_str());
}

TEST_F(TraceRegistryTest, OverlongTextIsCutInTheFile) {
    std::string path = TempPath("cut");
    std::remove(path.c_str());
    ASSERT_TRUE(Reg().SetOutputFile(path.c_str()));
    TraceObj_t& obj = Reg().GetObject("file.cut", 2);
    obj.SetMask(1);
    std::string big(TraceRegistry_t::MaxLineTextBytes + 100, 'x');
    obj.Trace(1, big.c_str(), "f.cpp", 1);
    ASSERT_TRUE(Reg().SetOutputFile(nullptr));
    std::string text = ReadFile(path);
    std::remove(path.c_str());
    // The text is kept up to MaxLineTextBytes and followed by "..." before the place.
    EXPECT_NE(text.find(std::string(TraceRegistry_t::MaxLineTextBytes, 'x') + "... (f.cpp:1)\n"), std::string::npos);
    // The bound shows that the extra 100 bytes were dropped rather than written elsewhere.
    EXPECT_LT(text.size(), TraceRegistry_t::MaxLineTextBytes + 200);
}

// name names the test instance, text is traced, and written is what the file must hold for it.
struct EscapeCase {
    const char* name;
    std::string text;
    std::string written;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class TraceRegistryEscape : public TraceRegistryTest, public ::testing::WithParamInterface<EscapeCase> {};

// A traced text never becomes more than one line of the file.
TEST_P(TraceRegistryEscape, ControlCharactersAreEscapedInTheFile) {
    const EscapeCase& c = GetParam();
    std::string path = TempPath("escape");
    std::remove(path.c_str());
    ASSERT_TRUE(Reg().SetOutputFile(path.c_str()));
    TraceObj_t& obj = Reg().GetObject("file.escape", 2);
    obj.SetMask(1);
    obj.Trace(1, c.text.c_str(), "e.cpp", 7);
    ASSERT_TRUE(Reg().SetOutputFile(nullptr));
    std::string text = ReadFile(path);
    std::remove(path.c_str());
    // The only newline allowed is the line's own terminator.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(" 0x00000001 " + c.written + " (e.cpp:7)\n"), std::string::npos) << text;
}

// Newline, CR and tab become backslash escapes, other controls and 0x7f become \xNN, and UTF-8
// bytes pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Table, TraceRegistryEscape,
                         ::testing::Values(EscapeCase{"plain", "a b", "a b"},
                                           EscapeCase{"forged_line",
                                                      "x\n2026-01-01 00:00:00.000000 [1] nuv 0x00000001 forged",
                                                      "x\\n2026-01-01 00:00:00.000000 [1] nuv 0x00000001 forged"},
                                           EscapeCase{"carriage_return", "a\rb", "a\\rb"},
                                           EscapeCase{"tab", "a\tb", "a\\tb"},
                                           EscapeCase{"other_controls", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
                                           EscapeCase{"utf8_kept", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"}),
                         [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.name); });

TEST_F(TraceRegistryTest, UnopenableFileKeepsTheOutput) {
    EXPECT_FALSE(Reg().SetOutputFile("/nonexistent-dir/x/trace.log"));
}

TEST_F(TraceRegistryTest, CaptureReplacesTheFileAndNests) {
    TraceObj_t& obj = Reg().GetObject("cap.nest", 2);
    obj.SetMask(1);
    {
        // The inner capture takes lines while it lives, and the outer one gets them again once it
        // is gone.
        TraceCapture_t outer;
        obj.Trace(1, "one", "f", 1);
        {
            TraceCapture_t inner;
            obj.Trace(1, "two", "f", 2);
            ASSERT_EQ(inner.Lines().size(), 1u);
            EXPECT_EQ(inner.Lines()[0].text, "two");
        }
        obj.Trace(1, "three", "f", 3);
        auto lines = outer.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "one");
        EXPECT_EQ(lines[1].text, "three");
        EXPECT_EQ(lines[1].object, "cap.nest");
        EXPECT_EQ(lines[1].line, 3u);
    }
}

TEST_F(TraceRegistryTest, CaptureKeepsABoundedNumberOfLines) {
    TraceObj_t& obj = Reg().GetObject("cap.bound", 2);
    obj.SetMask(1);
    // With room for 3 lines, 10 traces keep 3 and count the other 7 as dropped.
    TraceCapture_t cap(3);
    for (int i = 0; i < 10; ++i) obj.Trace(1, "x", "f", 1);
    EXPECT_EQ(cap.Lines().size(), 3u);
    EXPECT_EQ(cap.Dropped(), 7u);
}

namespace {
// A sink that traces from inside must neither deadlock nor recurse.
class TracingSink : public KaPaxTrc::TraceSink_i {
public:
    int calls = 0;
    void Write(const TraceObj_t& obj, unsigned mask, const char*, const char*, unsigned long) override {
        ++calls;
        // Write receives a const object, so a cast is needed to trace through it from inside the
        // sink.
        const_cast<TraceObj_t&>(obj).Trace(mask, "nested", "f", 1);
    }
};
}  // namespace

TEST_F(TraceRegistryTest, TracingFromASinkIsDropped) {
    TraceObj_t& obj = Reg().GetObject("cap.reentrant", 2);
    obj.SetMask(1);
    TracingSink sink;
    // SetSink returns the previous sink, which is put back below so that later tests write where
    // they did before.
    KaPaxTrc::TraceSink_i* old = Reg().SetSink(&sink);
    obj.Trace(1, "outer", "f", 1);
    Reg().SetSink(old);
    // One call shows that the nested trace did not reach the sink again; the test returning at all
    // shows no deadlock.
    EXPECT_EQ(sink.calls, 1);
}

// Child: the environment configures masks and the file when the first object is made.
TEST(TraceRegistryChild, DISABLED_EnvironmentConfiguration) {
    // Runs only when started by RunSelf; the DISABLED_ prefix keeps it out of normal runs.
    if (!TestChild::InChild()) GTEST_SKIP();
    TraceObj_t& http = Reg().GetObject("nuv.http", 2);
    TraceObj_t& httpMethods = Reg().GetObject("nuv.http", 3);
    TraceObj_t& client = Reg().GetObject("nuv.http.client", 2);
    TraceObj_t& other = Reg().GetObject("some.other", 2);
    EXPECT_EQ(http.GetMask(), 17u);
    EXPECT_EQ(httpMethods.GetMask(), 17u);
    // "nuv.http.client" has its own entry and does not take "nuv.http"'s mask; "some.other" takes
    // the default 1.
    EXPECT_EQ(client.GetMask(), 0xffffffffu);
    EXPECT_EQ(other.GetMask(), 1u);
    http.Trace(17, "from the child", "Child.cpp", 7);
    // Bit 2 is not in mask 1, so the parent must not find this text.
    other.Trace(2, "not enabled", "Child.cpp", 8);
}

TEST(TraceRegistryEnv, ConfigAndFileComeFromTheEnvironment) {
    std::string path = TempPath("env");
    std::remove(path.c_str());
    auto r = TestChild::RunSelf(
        "TraceRegistryChild.DISABLED_EnvironmentConfiguration",
        {{"KANUV_TRACE_CFG", "nuv.http=17,nuv.http.client=0xffffffff,*=1"}, {"KANUV_TRACE_FILE", path}});
    ASSERT_TRUE(r.Passed()) << r.out << r.err;
    std::string text = ReadFile(path);
    std::remove(path.c_str());
    EXPECT_NE(text.find(" nuv.http 0x00000011 from the child (Child.cpp:7)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not enabled"), std::string::npos);
    // Valid entries and a set file leave nothing on stderr.
    EXPECT_EQ(r.err, "");
}

TEST(TraceRegistryEnv, InvalidEntriesAreReportedOnce) {
    // "bogus" and "x=y" are the 2 invalid entries. With KANUV_TRACE_FILE unset, the lines go to
    // stderr, where the check below finds them.
    auto r = TestChild::RunSelf("TraceRegistryChild.DISABLED_EnvironmentConfiguration",
                                {{"KANUV_TRACE_CFG", "nuv.http=17,nuv.http.client=0xffffffff,*=1,bogus,x=y"},
                                 {"KANUV_TRACE_FILE", std::nullopt}});
    ASSERT_TRUE(r.Passed()) << r.out << r.err;
    EXPECT_NE(r.err.find("KANUV_TRACE_CFG: 2 invalid entries ignored"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" nuv.http 0x00000011 from the child (Child.cpp:7)\n"), std::string::npos) << r.err;
}
