/*
 * Checks what ConfigUpdate_t::Apply(true) does to namespace files and registered handlers, both
 * when it succeeds and when it fails. Some tests break the tree below the TempRoot_t on purpose: a
 * file stands where the conf directory belongs, or a directory stands where a namespace file
 * belongs. Then Apply must throw IOException_t and leave stored values, the directory listing and
 * handlers as they were. Other tests check the exact text and permissions of a written file and
 * the argument checks done by SetAttr.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "platform/KaPaxConfig/RecordingHandler_t.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;
namespace fs = std::filesystem;

namespace {

// Counts every entry, so a leftover temporary file with any name changes the result.
// directory_iterator throws if dir is missing.
size_t EntriesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(ConfigUpdate_t, ApplyFailsWhenTheDatabaseCannotBeCreated) {
    TempRoot_t root;
    // The root's "conf" is a regular file, so no directory can be made below it.
    TempRoot_t::WriteFile(root.Path() + "/conf", "not a directory");
    RecordingHandler_t handler;
    ConfigNamespace_t ns("nuv.http");
    // The handler is registered before the failing Apply, so a wrongly sent notification would
    // show up in Count.
    ns.Register(&handler);

    ConfigUpdate_t update;
    update.SetAttr("nuv.http", "DOMAIN", "x");
    try {
        update.Apply(true);
        ADD_FAILURE() << "Apply did not throw";
    } catch (const KaPaxIo::IOException_t& e) {
        // The message carries the system's text for ENOTDIR, from trying to create a directory
        // below the file.
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
    ns.Unregister(&handler);
    EXPECT_EQ(handler.Count(), 0u);
    // Open still succeeds, with no attributes, even though the conf path is broken.
    EXPECT_EQ(ns.Open().GetAttrCount(), 0);
    EXPECT_EQ(TempRoot_t::ReadFile(root.Path() + "/conf"), "not a directory");
}

TEST(ConfigUpdate_t, FailedApplyLeavesEveryNamespaceAsItWas) {
    TempRoot_t root;
    ConfigUpdate_t setup;
    setup.SetAttr("a", "X", "old");
    setup.Apply(true);
    // "b.cfg" is a directory: the update of "b" fails after the new "a" was written aside.
    fs::create_directories(root.NsFile("b"));
    const std::string groupDir = root.DbDir() + "/default";
    // The count is taken after setup's file exists, so only files added by the failing Apply would
    // change it.
    const size_t entries = EntriesIn(groupDir);

    ConfigUpdate_t update;
    update.SetAttr("a", "X", "new");
    update.SetAttr("b", "Y", "1");
    EXPECT_THROW(update.Apply(true), KaPaxIo::IOException_t);
    // The value check and the entry count together show that the prepared file for "a" was neither
    // moved into place nor left in the directory.
    EXPECT_EQ(ConfigNamespace_t("a").Open().GetAttrValue("X"), "old");
    EXPECT_EQ(EntriesIn(groupDir), entries);  // no temporary file left behind
}

TEST(ConfigUpdate_t, InvalidArgumentsAreRefused) {
    TempRoot_t root;
    ConfigUpdate_t update;
    EXPECT_THROW(update.SetAttr("../x", "K", "v"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(update.SetAttr("ns", "K=V", "v"), KaPaxMsg::IllegalArgumentError_t);
    // Unlike Configuration_t::SetAttrValue, where null removes a key, SetAttr refuses a null
    // value.
    EXPECT_THROW(update.SetAttr("ns", "K", nullptr), KaPaxMsg::IllegalArgumentError_t);
    // A 2 MiB value is over the size limit.
    EXPECT_THROW(update.SetAttr("ns", "K", std::string(2 * 1024 * 1024, 'v').c_str()),
                 KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(ConfigUpdate_t("../rg"), KaPaxMsg::IllegalArgumentError_t);
    // None of the refused calls left anything in the update.
    EXPECT_TRUE(update.IsEmpty());
}

TEST(ConfigUpdate_t, FileHoldsOneEscapedLinePerKey) {
    TempRoot_t root;
    ConfigUpdate_t update("rg1");
    update.SetAttr("nuv.http", "B", "two\nlines");
    update.SetAttr("nuv.http", "A", "back\\slash");
    update.Apply(true);
    std::string text = TempRoot_t::ReadFile(root.NsFile("nuv.http", "rg1"));
    // Keys are written sorted (A before B, though B was set first), with the newline written as \n
    // and the backslash doubled. The leading newline in the pattern requires some line before A's.
    EXPECT_NE(text.find("\nA=back\\\\slash\nB=two\\nlines\n"), std::string::npos) << text;
    // The stored file must give no write permission to others.
    EXPECT_EQ(fs::status(root.NsFile("nuv.http", "rg1")).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST(ConfigUpdate_t, RemoveAttrDeletesStoredKeys) {
    TempRoot_t root;
    ConfigUpdate_t setup;
    setup.SetAttr("nuv.snf", "A", "1");
    setup.SetAttr("nuv.snf", "B", "2");
    setup.Apply(true);
    ConfigUpdate_t remove;
    // RemoveAttr alone, applied with persistence, deletes A from the file and keeps B.
    remove.RemoveAttr("nuv.snf", "A");
    remove.Apply(true);
    auto c = ConfigNamespace_t("nuv.snf").Open();
    EXPECT_TRUE(c.GetValue("A").IsNull());
    EXPECT_EQ(c.GetAttrValue("B"), "2");
}
