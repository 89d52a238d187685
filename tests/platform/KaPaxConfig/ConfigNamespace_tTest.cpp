/*
 * Checks that values stored with ConfigUpdate_t::Apply(true) come back through
 * ConfigNamespace_t::Open as a Configuration_t. Each test first builds a TempRoot_t, so every
 * namespace starts with no file under a new root. The tests then cover how stored values are
 * escaped, how resource groups stay separate, that Open returns a snapshot, which names are
 * refused, how hand-written files with bad lines are read, and in-memory updates that Open sees
 * but the file never gets.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;
using KaPaxConfig::Configuration_t;
using KaPaxStr::String_t;

TEST(ConfigNamespace_t, PersistedValuesSurviveAFreshOpen) {
    TempRoot_t root;
    ConfigUpdate_t update;
    update.SetAttr("nuv.http", "DOMAIN", "example.com");
    // The value holds a newline, a backslash and an equals sign, so getting it back unchanged
    // shows that storing and reading undo each other's escaping.
    update.SetAttr("nuv.http", "PROXY", "line1\nline2\\end=x");
    update.SetAttr("nuv.snf", "SYNC_FILES_ON_FLUSH", "true");
    update.Apply(true);

    EXPECT_TRUE(std::filesystem::is_regular_file(root.NsFile("nuv.http")));
    Configuration_t http = ConfigNamespace_t("nuv.http").Open();
    EXPECT_EQ(http.GetAttrValue("DOMAIN"), "example.com");
    EXPECT_EQ(http.GetAttrValue("PROXY"), "line1\nline2\\end=x");
    // Only DOMAIN and PROXY count: the nuv.snf key went to its own namespace file.
    EXPECT_EQ(http.GetAttrCount(), 2);
    // An empty resource group string reads the default group, the same as leaving the group out.
    EXPECT_TRUE(ConfigNamespace_t("nuv.snf", "").Open().GetBool("SYNC_FILES_ON_FLUSH"));
}

TEST(ConfigNamespace_t, ResourceGroupsAreSeparate) {
    TempRoot_t root;
    // Both updates write the same namespace and key, so if the groups shared a file, the second
    // Apply would hide "core-rg1".
    ConfigUpdate_t inGroup("rg1");
    inGroup.SetAttr("sec.core", "CORE_ID", "core-rg1");
    inGroup.Apply(true);
    ConfigUpdate_t inDefault;
    inDefault.SetAttr("sec.core", "CORE_ID", "core-default");
    inDefault.Apply(true);

    Configuration_t rg1 = ConfigNamespace_t(String_t("sec.core"), String_t("rg1")).Open();
    EXPECT_EQ(rg1.GetAttrValue("CORE_ID"), "core-rg1");
    EXPECT_EQ(rg1.GetResourceGroup(), "rg1");
    EXPECT_EQ(ConfigNamespace_t(String_t("sec.core")).Open().GetAttrValue("CORE_ID"), "core-default");
    // A null C string and String_t::Null given as the group both select the default group, like
    // the one-argument form.
    EXPECT_EQ(ConfigNamespace_t("sec.core", nullptr).Open().GetAttrValue("CORE_ID"), "core-default");
    EXPECT_EQ(ConfigNamespace_t(String_t("sec.core"), String_t::Null).Open().GetAttrValue("CORE_ID"), "core-default");
    // Each group has its own directory beside "default", holding its own copy of the namespace
    // file.
    EXPECT_TRUE(std::filesystem::exists(root.NsFile("sec.core", "rg1")));
}

TEST(ConfigNamespace_t, OpenIsASnapshot) {
    TempRoot_t root;
    ConfigUpdate_t first;
    first.SetAttr("nuv.cb", "PORT", "1");
    first.Apply(true);
    // The snapshot is taken while PORT is 1; the later Apply must not reach it.
    Configuration_t before = ConfigNamespace_t("nuv.cb").Open();
    ConfigUpdate_t second;
    second.SetAttr("nuv.cb", "PORT", "2");
    second.Apply(true);
    EXPECT_EQ(before.GetInt("PORT"), 1);
    EXPECT_EQ(ConfigNamespace_t("nuv.cb").Open().GetInt("PORT"), 2);
}

TEST(ConfigNamespace_t, InvalidNamesAreRefused) {
    TempRoot_t root;
    // Each name is tried as a namespace and as a resource group. For the group, "" becomes "/"
    // because an empty group is accepted as the default.
    for (const char* name : {"", ".hidden", "../etc", "a/b", "a b", "nuv.http\n", "..", "x\\y"}) {
        EXPECT_THROW(ConfigNamespace_t{name}, KaPaxMsg::IllegalArgumentError_t) << name;
        EXPECT_THROW((ConfigNamespace_t{"nuv.http", name[0] ? name : "/"}), KaPaxMsg::IllegalArgumentError_t) << name;
    }
    // A 300-character name is refused for its length alone, since its characters are all allowed.
    EXPECT_THROW(ConfigNamespace_t{std::string(300, 'n').c_str()}, KaPaxMsg::IllegalArgumentError_t);
    // Dots, hyphens, underscores and digits are accepted in both names.
    EXPECT_NO_THROW(ConfigNamespace_t("nuv.http.ext.comp-1.my_app", "rg-2"));
}

TEST(ConfigNamespace_t, MalformedLinesAreSkipped) {
    TempRoot_t root;
    // WriteFile writes aside and renames, the way an outside editor would replace the file.
    TempRoot_t::WriteFile(root.NsFile("nuv.fx"),
                          "# comment\n"
                          "GOOD=1\n"
                          "no equals sign\n"
                          "=no key\n"
                          "BAD_ESCAPE=a\\qb\n"
                          "TRAILING_BACKSLASH=a\\\n"
                          "WINDOWS=crlf\r\n"
                          "\n"
                          "ESCAPED=a\\nb\\\\c\n"
                          "LAST=no newline");
    Configuration_t c = ConfigNamespace_t("nuv.fx").Open();
    EXPECT_EQ(c.GetAttrValue("GOOD"), "1");
    // The carriage return before the newline is dropped rather than kept in the value.
    EXPECT_EQ(c.GetAttrValue("WINDOWS"), "crlf");
    EXPECT_EQ(c.GetAttrValue("ESCAPED"), "a\nb\\c");
    EXPECT_EQ(c.GetAttrValue("LAST"), "no newline");
    // An unknown escape such as \q makes the reader drop the whole line, not just the one
    // character.
    EXPECT_TRUE(c.GetValue("BAD_ESCAPE").IsNull());
    EXPECT_TRUE(c.GetValue("TRAILING_BACKSLASH").IsNull());
    // Four keys survive: GOOD, WINDOWS, ESCAPED and LAST. The comment, the blank line, the line
    // without '=', the empty key and both bad escapes are skipped.
    EXPECT_EQ(c.GetAttrCount(), 4);
}

TEST(ConfigNamespace_t, InMemoryApplyIsSeenByOpenButNotStored) {
    TempRoot_t root;
    ConfigUpdate_t stored;
    stored.SetAttr("nuv.rcp", "SERVER_PORT", "1000");
    stored.SetAttr("nuv.rcp", "KEEP", "k");
    stored.Apply(true);

    ConfigUpdate_t memory;
    memory.SetAttr("nuv.rcp", "SERVER_PORT", "2000");
    memory.RemoveAttr("nuv.rcp", "KEEP");
    // Apply(false) changes what later Open calls return, but it writes nothing to the file.
    memory.Apply(false);
    Configuration_t c = ConfigNamespace_t("nuv.rcp").Open();
    EXPECT_EQ(c.GetInt("SERVER_PORT"), 2000);
    // The in-memory removal hides KEEP even though the file still holds it.
    EXPECT_TRUE(c.GetValue("KEEP").IsNull());
    std::string file = TempRoot_t::ReadFile(root.NsFile("nuv.rcp"));
    EXPECT_NE(file.find("SERVER_PORT=1000"), std::string::npos);
    EXPECT_NE(file.find("KEEP=k"), std::string::npos);

    // A later persisted value of the same key takes over from the in-memory one.
    ConfigUpdate_t again;
    again.SetAttr("nuv.rcp", "SERVER_PORT", "3000");
    again.Apply(true);
    c = ConfigNamespace_t("nuv.rcp").Open();
    EXPECT_EQ(c.GetInt("SERVER_PORT"), 3000);
    // The persisted update touched only SERVER_PORT, so the earlier in-memory removal of KEEP
    // still holds.
    EXPECT_TRUE(c.GetValue("KEEP").IsNull());
}
