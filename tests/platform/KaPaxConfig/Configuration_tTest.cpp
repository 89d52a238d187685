/*
 * Checks the read and write rules of Configuration_t: defaults for missing keys, number and truth
 * parsing, key validation, access by index, and how a default-constructed object, a null handle
 * and an opened namespace differ. Copies share one attribute set, so SetAttrValue through one copy
 * is seen by all of them. That write never reaches the stored file or a later Open. Only tests
 * that Open a namespace need a TempRoot_t; objects built directly work without a root.
 */
#include <gtest/gtest.h>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;
using KaPaxConfig::Configuration_t;
using KaPaxStr::String_t;

TEST(Configuration_t, UnknownKeysReadAsEmpty) {
    TempRoot_t root;
    Configuration_t c = ConfigNamespace_t("nuv.http").Open();
    EXPECT_FALSE(c.IsNull());
    EXPECT_EQ(c.GetAttrCount(), 0);
    // GetAttrValue gives a non-null empty value for a missing key, while GetValue gives null.
    // GetValue is therefore the way to tell a missing key from an empty one.
    EXPECT_TRUE(c.GetAttrValue("DOMAIN").IsNotNull());
    EXPECT_TRUE(c.GetAttrValue("DOMAIN").IsEmpty());
    EXPECT_TRUE(c.GetValue("DOMAIN").IsNull());
    EXPECT_EQ(c.GetInt("CLIENT_PORT"), 0);
    EXPECT_FALSE(c.GetBool("SYNC_FILES_ON_FLUSH"));
    EXPECT_EQ(c.GetNamespace(), "nuv.http");
    // A namespace opened without a group reports the empty string as its group.
    EXPECT_EQ(c.GetResourceGroup(), "");
}

TEST(Configuration_t, DefaultConstructedIsEmptyAndWritable) {
    // A default-constructed object is not null; it has no namespace yet still takes writes.
    Configuration_t c;
    EXPECT_FALSE(c.IsNull());
    EXPECT_EQ(c.GetNamespace(), "");
    EXPECT_EQ(c.GetAttrCount(), 0);
    c.SetAttrValue("APP_NAME", "sampleapp");
    EXPECT_EQ(c.GetAttrValue("APP_NAME"), "sampleapp");
}

TEST(Configuration_t, NullHandleReadsEmptyAndRefusesWrites) {
    // A null handle reads everything as empty but throws IllegalStateError_t on any write.
    Configuration_t c(nullptr);
    EXPECT_TRUE(c.IsNull());
    EXPECT_EQ(c.GetAttrValue("X"), "");
    EXPECT_EQ(c.GetAttrCount(), 0);
    EXPECT_THROW(c.SetAttrValue("X", "1"), KaPaxMsg::IllegalStateError_t);
}

TEST(Configuration_t, GetIntReadsLeadingDecimal) {
    struct Case {
        const char* value;
        int expected;
    };
    // Leading spaces and a sign are accepted. Digits are read up to the first other character, so
    // "12abc" gives 12 and "0x10" gives 0. A number outside int range gives 0 instead of being
    // clamped: 2147483648, one past the maximum, gives 0. The minimum is written as -2147483647 -
    // 1 because 2147483648 does not fit in int.
    const Case cases[] = {
        {"42", 42},
        {"  17", 17},
        {"-5", -5},
        {"+8", 8},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 0},
        {"99999999999999999999", 0},
    };
    Configuration_t c;
    for (const Case& k : cases) {
        c.SetAttrValue("N", k.value);
        EXPECT_EQ(c.GetInt("N"), k.expected) << "value \"" << k.value << "\"";
        // The String_t overload must agree with the C string one on every case.
        EXPECT_EQ(c.GetInt(String_t("N")), k.expected) << "value \"" << k.value << "\"";
    }
}

TEST(Configuration_t, GetBoolAcceptsTheUsualTrueWords) {
    struct Case {
        const char* value;
        bool expected;
    };
    // True words match in any case ("TRUE", "Yes") and with surrounding spaces (" on "). Anything
    // else, including "2" and "truex", reads as false.
    const Case cases[] = {
        {"1", true},      {"true", true}, {"TRUE", true}, {"Yes", true}, {"on", true}, {" on ", true},   {"0", false},
        {"false", false}, {"no", false},  {"off", false}, {"", false},   {"2", false}, {"truex", false},
    };
    Configuration_t c;
    for (const Case& k : cases) {
        c.SetAttrValue("B", k.value);
        EXPECT_EQ(c.GetBool("B"), k.expected) << "value \"" << k.value << "\"";
    }
}

TEST(Configuration_t, KeysAreCaseSensitive) {
    Configuration_t c;
    c.SetAttrValue("DOMAIN", "example.com");
    EXPECT_EQ(c.GetAttrValue("DOMAIN"), "example.com");
    // Lookup uses the exact case, so "domain" reads as a missing key.
    EXPECT_EQ(c.GetAttrValue("domain"), "");
}

TEST(Configuration_t, SetAttrValueStaysInMemoryAndIsSharedByCopies) {
    TempRoot_t root;
    ConfigUpdate_t update;
    update.SetAttr("nuv.http", "DOMAIN", "stored.example");
    update.Apply(true);

    Configuration_t c = ConfigNamespace_t("nuv.http").Open();
    // The copy is made before the writes, yet it sees them, because both objects share one
    // attribute set.
    Configuration_t copy = c;
    c.SetAttrValue("DOMAIN", "memory.example");
    c.SetAttrValue("HARG_ID", "rg1");
    EXPECT_EQ(copy.GetAttrValue("DOMAIN"), "memory.example");
    EXPECT_EQ(copy.GetAttrValue("HARG_ID"), "rg1");

    // Unlike ConfigUpdate_t::Apply(false), SetAttrValue on an opened object is not seen by a later
    // Open, which returns the stored values again.
    Configuration_t fresh = ConfigNamespace_t("nuv.http").Open();
    EXPECT_EQ(fresh.GetAttrValue("DOMAIN"), "stored.example");
    EXPECT_EQ(fresh.GetAttrValue("HARG_ID"), "");
    EXPECT_EQ(TempRoot_t::ReadFile(root.NsFile("nuv.http")).find("memory"), std::string::npos);
}

TEST(Configuration_t, AttributesByIndexInKeyOrder) {
    Configuration_t source;
    source.SetAttrValue("B", "2");
    source.SetAttrValue("A", "1");
    source.SetAttrValue("C", "");
    ASSERT_EQ(source.GetAttrCount(), 3);

    Configuration_t copy;
    // Valid indexes run from 0 to GetAttrCount()-1 and follow key order, not insertion order: here
    // A, B, C.
    for (int i = 0; i < source.GetAttrCount(); ++i) {
        String_t key, value;
        ASSERT_TRUE(source.GetAttr(i, key, value));
        copy.SetAttrValue(key, value);
    }
    String_t key, value;
    // An index past the end, or a negative one, returns false instead of throwing.
    EXPECT_FALSE(source.GetAttr(3, key, value));
    EXPECT_FALSE(source.GetAttr(-1, key, value));
    KaPaxArray::CharArray_t k, v;
    // The CharArray_t overload gives the same pairs; index 0 is A because the keys are kept
    // sorted.
    ASSERT_TRUE(copy.GetAttr(0, k, v));
    EXPECT_EQ(k, "A");
    EXPECT_EQ(v, "1");
    EXPECT_EQ(copy.GetAttrValue("B"), "2");
    // An empty value is kept as a present key, unlike a null value, which removes the key.
    EXPECT_TRUE(copy.GetValue("C").IsNotNull());
}

TEST(Configuration_t, NullValueRemovesKey) {
    Configuration_t c;
    c.SetAttrValue("A", "1");
    c.SetAttrValue("A", nullptr);
    EXPECT_TRUE(c.GetValue("A").IsNull());
    EXPECT_EQ(c.GetAttrCount(), 0);
}

TEST(Configuration_t, InvalidKeysAreRefused) {
    Configuration_t c;
    // Refused keys: an empty key, one with '=', a newline, a tab, and one of 2000 characters.
    for (const char* key : {"", "A=B", "LINE\nBREAK", "TAB\tKEY"})
        EXPECT_THROW(c.SetAttrValue(key, "1"), KaPaxMsg::IllegalArgumentError_t) << key;
    EXPECT_THROW(c.SetAttrValue(std::string(2000, 'K').c_str(), "1"), KaPaxMsg::IllegalArgumentError_t);
    // The refused calls added nothing.
    EXPECT_EQ(c.GetAttrCount(), 0);
}

TEST(Configuration_t, ValuesConvertToCharArray) {
    Configuration_t c;
    c.SetAttrValue("DOMAIN", "example.com");
    // Values convert to CharArray_t. A missing key converts to an empty array.
    KaPaxArray::CharArray_t domain = c.GetAttrValue("DOMAIN");
    EXPECT_EQ(domain, "example.com");
    KaPaxArray::CharArray_t none = c.GetAttrValue("NONE");
    EXPECT_TRUE(none.IsEmpty());
    String_t asString = c.GetAttrValue("DOMAIN");
    EXPECT_EQ(asString, "example.com");
}
