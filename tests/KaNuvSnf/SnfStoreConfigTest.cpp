// The store facade's settings: the three levels of lookup, the buffer path rules and the numbers.
#include "KaNuvSnf/SnfStoreConfig.h"
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaNuvSnf/support/SnfTestSupport.h"

namespace {

using KaNuvSnf::SnfStoreConfig;
using KaPaxRuntime::App_t;
using KaPaxStr::String_t;

// Sets (or with a null value removes) a key of any namespace in this process's memory.
void SetKey(const char* ns, const char* key, const char* value) {
    // TestRoot is called before the update is built, as SetUp does too. The update targets the
    // application's resource group, which is the group Read consults unless HARG_ID names another
    // (see HargIdNamesTheResourceGroup).
    KaNuvSnfTest::TestRoot();
    KaPaxConfig::ConfigUpdate_t update(App_t::GetKAResourceGroup());
    if (value)
        update.SetAttr(ns, key, value);
    else
        update.RemoveAttr(ns, key);
    // Nothing set or removed is visible until Apply; each test reads it back through
    // SnfStoreConfig::Read right after.
    update.Apply(false);
}

// The application's name and component ID for one test, put back afterwards.
class SnfStoreConfigTest : public testing::Test {
protected:
    // The saved name and component are put back in TearDown. "comp" and "agent" make the extension
    // namespace nuv.snf.ext.comp.agent, and "agent" is also the last part of the buffer path the
    // tests expect.
    void SetUp() override {
        KaNuvSnfTest::TestRoot();
        name_ = App_t::GetName();
        component_ = App_t::GetComponentId();
        App_t::SetName("agent");
        App_t::SetComponentId("comp");
    }
    // Removes each of the three keys from all four namespaces the tests write, so no value reaches
    // the next test's Read, then restores the saved name and component.
    void TearDown() override {
        for (const char* ns : {"nuv.snf", "nuv.snf.ext.comp.agent", "nuv.snf.ext", "nuv.snf.ext.comp"})
            for (const char* key : {"BUFFER_PATH", "MAX_FILE_BUFFER_SIZE", "PRIORITY_BOUNDARY"})
                SetKey(ns, key, nullptr);
        // A name that was null before the test is restored as null, not as an empty string.
        App_t::SetName(name_.IsNull() ? nullptr : name_.c_str());
        App_t::SetComponentId(component_.IsNull() ? nullptr : component_.c_str());
    }
    String_t name_;
    String_t component_;
};

// The runtime's data directory, the base of the default buffer path.
std::string DataDir() { return KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data).Std(); }

TEST_F(SnfStoreConfigTest, DefaultPathIsBelowTheDataDirectoryWithTheApplicationName) {
    // With an empty configuration and no keys set, the path is the data directory plus
    // /datafiles/nuv/snf/ plus the application name and a trailing separator, and both numbers are
    // 0.
    const SnfStoreConfig c = SnfStoreConfig::Read(KaPaxConfig::Configuration_t());
    EXPECT_EQ(c.bufferPath.Std(), DataDir() + "/datafiles/nuv/snf/agent/");
    EXPECT_EQ(c.maxBufferSize, 0);
    EXPECT_EQ(c.priorityBoundary, 0);
}

TEST_F(SnfStoreConfigTest, TrailingSeparatorsGoBeforeTheNameIsAppended) {
    KaPaxConfig::Configuration_t cfg;
    cfg.SetAttrValue("BUFFER_PATH", "/var/tmp/buf///");
    EXPECT_EQ(SnfStoreConfig::Read(cfg).bufferPath.Std(), "/var/tmp/buf/agent/");
    // Doubled separators collapse and "." segments drop out: "/a//b/./c//" with "x" gives
    // "/a/b/c/x/".
    EXPECT_EQ(SnfStoreConfig::BufferPath("/a//b/./c//", "x").Std(), "/a/b/c/x/");
    EXPECT_EQ(SnfStoreConfig::BufferPath("/a/b", "/x").Std(), "/a/b/x/") << "a name with a leading separator";
    EXPECT_EQ(SnfStoreConfig::BufferPath("/a/b/", "").Std(), "/a/b/") << "no name: the directory itself";
    // Separators alone reduce to the root "/", not to an empty directory, which would select the
    // data-directory default shown below.
    EXPECT_EQ(SnfStoreConfig::BufferPath("///", "x").Std(), "/x/") << "separators alone: the root";
    EXPECT_EQ(SnfStoreConfig::BufferPath("///", "").Std(), "/");
    EXPECT_EQ(SnfStoreConfig::BufferPath("", "x").Std(), DataDir() + "/datafiles/nuv/snf/x/");
    EXPECT_EQ(SnfStoreConfig::BufferPath("", "").Std(), DataDir() + "/datafiles/nuv/snf/");
}

// The lookup order is the passed configuration, then nuv.snf.ext.<component>.<name>, then nuv.snf.
// Here MAX_FILE_BUFFER_SIZE exists only in nuv.snf, and PRIORITY_BOUNDARY is 7 in the extension
// and 3 in nuv.snf.
TEST_F(SnfStoreConfigTest, FirstNonEmptyLevelWins) {
    SetKey("nuv.snf", "MAX_FILE_BUFFER_SIZE", "1000");
    SetKey("nuv.snf.ext.comp.agent", "PRIORITY_BOUNDARY", "7");
    SetKey("nuv.snf", "PRIORITY_BOUNDARY", "3");
    KaPaxConfig::Configuration_t cfg;
    SnfStoreConfig c = SnfStoreConfig::Read(cfg);
    EXPECT_EQ(c.maxBufferSize, 1000);
    EXPECT_EQ(c.priorityBoundary, 7) << "the extension namespace before nuv.snf";
    cfg.SetAttrValue("MAX_FILE_BUFFER_SIZE", "0");
    cfg.SetAttrValue("PRIORITY_BOUNDARY", "");
    c = SnfStoreConfig::Read(cfg);
    EXPECT_EQ(c.maxBufferSize, 0) << "\"0\" in the passed configuration beats nuv.snf";
    EXPECT_EQ(c.priorityBoundary, 7) << "an empty value is no value";
    // BUFFER_PATH follows the same order: the extension's "/ext/path" beats "/base/path", and
    // "agent/" is appended.
    SetKey("nuv.snf.ext.comp.agent", "BUFFER_PATH", "/ext/path");
    SetKey("nuv.snf", "BUFFER_PATH", "/base/path");
    EXPECT_EQ(SnfStoreConfig::Read(cfg).bufferPath.Std(), "/ext/path/agent/");
}

// While the name is "agent", the extension namespace is nuv.snf.ext.comp.agent, so a key under
// nuv.snf.ext.comp is not seen (0). With no name, the namespace becomes nuv.snf.ext.comp and the 4
// is read.
TEST_F(SnfStoreConfigTest, ExtensionNamespaceNamesComponentThenApplication) {
    SetKey("nuv.snf.ext.comp", "PRIORITY_BOUNDARY", "4");
    EXPECT_EQ(SnfStoreConfig::Read(KaPaxConfig::Configuration_t()).priorityBoundary, 0);
    App_t::SetName(nullptr);
    EXPECT_EQ(SnfStoreConfig::Read(KaPaxConfig::Configuration_t()).priorityBoundary, 4);
}

// With neither component nor name, the bare nuv.snf.ext namespace is not consulted (its 9 gives
// 0). The path's last part then comes from APP_NAME in the passed configuration: "/base" becomes
// "/base/fromcfg/".
TEST_F(SnfStoreConfigTest, NoComponentNorNameSkipsTheExtensionAndNamesThePathFromTheConfiguration) {
    App_t::SetName(nullptr);
    App_t::SetComponentId(nullptr);
    SetKey("nuv.snf.ext", "PRIORITY_BOUNDARY", "9");
    SetKey("nuv.snf", "BUFFER_PATH", "/base");
    KaPaxConfig::Configuration_t cfg;
    EXPECT_EQ(SnfStoreConfig::Read(cfg).priorityBoundary, 0);
    cfg.SetAttrValue("APP_NAME", "fromcfg");
    EXPECT_EQ(SnfStoreConfig::Read(cfg).bufferPath.Std(), "/base/fromcfg/");
}

// The key exists only in "othergroup", so Read sees 0 until HARG_ID in the passed configuration
// names that group.
TEST_F(SnfStoreConfigTest, HargIdNamesTheResourceGroup) {
    KaPaxConfig::ConfigUpdate_t update("othergroup");
    update.SetAttr("nuv.snf", "PRIORITY_BOUNDARY", "6");
    update.Apply(false);
    KaPaxConfig::Configuration_t cfg;
    EXPECT_EQ(SnfStoreConfig::Read(cfg).priorityBoundary, 0);
    cfg.SetAttrValue("HARG_ID", "othergroup");
    EXPECT_EQ(SnfStoreConfig::Read(cfg).priorityBoundary, 6);
    // Removed here because TearDown clears only the application's own resource group.
    KaPaxConfig::ConfigUpdate_t undo("othergroup");
    undo.RemoveAttr("nuv.snf", "PRIORITY_BOUNDARY");
    undo.Apply(false);
}

struct NumberCase {
    const char* name;
    const char* text;
    int value;
};

// Prints only the case name, so test output shows the name rather than the struct's bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class SnfStoreConfigNumberTest : public testing::TestWithParam<NumberCase> {};

// The same text goes through NonNegative directly and through Read for both numeric keys, and each
// must give the same value.
TEST_P(SnfStoreConfigNumberTest, ReadAsAtoiHeldInRangeNegativesZero) {
    EXPECT_EQ(SnfStoreConfig::NonNegative(GetParam().text), GetParam().value);
    KaPaxConfig::Configuration_t cfg;
    cfg.SetAttrValue("BUFFER_PATH", "/unused");
    cfg.SetAttrValue("MAX_FILE_BUFFER_SIZE", GetParam().text);
    cfg.SetAttrValue("PRIORITY_BOUNDARY", GetParam().text);
    const SnfStoreConfig c = SnfStoreConfig::Read(cfg);
    EXPECT_EQ(c.maxBufferSize, GetParam().value);
    EXPECT_EQ(c.priorityBoundary, GetParam().value);
}

// Parsing keeps the leading number ("12kb" gives 12, "  +42" gives 42, "lots" and "-" give 0).
// Negatives become 0, values past int, however long, become INT_MAX, and negative overflow becomes
// 0. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Numbers, SnfStoreConfigNumberTest,
                         testing::Values(NumberCase{"Plain", "1000", 1000}, NumberCase{"Zero", "0", 0},
                                         NumberCase{"Negative", "-5", 0}, NumberCase{"NoDigits", "lots", 0},
                                         NumberCase{"LeadingDigits", "12kb", 12}, NumberCase{"Blanks", "  +42", 42},
                                         NumberCase{"Past32Bits", "99999999999", INT_MAX},
                                         NumberCase{"Past64Bits", "999999999999999999999999", INT_MAX},
                                         NumberCase{"NegativePast32Bits", "-99999999999", 0},
                                         NumberCase{"IntMax", "2147483647", INT_MAX}, NumberCase{"SignOnly", "-", 0}),
                         [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

}  // namespace
