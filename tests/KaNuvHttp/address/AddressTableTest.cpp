/*
 * Tests building, sorting and searching an address table, using the fixture's fake resolver and a
 * log sink. Adding an entry in the table's domain also adds its short or qualified twin. Invalid
 * entries are logged and dropped, and Sort orders entries from most to least specific. Lookup
 * tries names directly, then in the domain, then through the resolved address, and resolver call
 * counts show when no lookup happens.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "AddressTestSupport.h"
#include "KaNuvHttp/AddressTable.h"
#include "KaPaxLog/Log_t.h"

using KaNuvHttp::Address;
using KaNuvHttp::AddressTable;

namespace {

class AddressTableTest : public KaNuvHttpTest::AddressFixture {
protected:
    void SetUp() override {
        AddressFixture::SetUp();
        // Captures each application-log line so tests can check what AddAddress logged.
        KaPaxLog::GetApplicationLog().SetSink(
            [this](const KaPaxStr::String_t& line) { logLines.push_back(line.Std()); });
    }
    void TearDown() override {
        // The sink is cleared before the base teardown so the lambda no longer refers to this
        // fixture.
        KaPaxLog::GetApplicationLog().SetSink({});
        AddressFixture::TearDown();
    }
    static std::vector<std::string> Entries(const AddressTable& t) {
        std::vector<std::string> out;
        for (int i = 0; i < t.GetCount(); ++i)
            out.push_back(t.GetEntry(i).GetAddress() + std::string(":") + t.GetEntry(i).GetPort().c_str());
        return out;
    }
    std::vector<std::string> logLines;
};

using V = std::vector<std::string>;

TEST_F(AddressTableTest, NamesInTheDomainGetTheirTwin) {
    AddressTable t("dept.corp");
    t.AddAddress("node1:8383");
    EXPECT_EQ(Entries(t), (V{"node1:8383", "node1.dept.corp:8383"}));
    t.AddAddress("node2.dept.corp:383");
    t.AddAddress("node3.other.corp:383");
    t.AddAddress("localhost:383");
    t.AddAddress(KaPaxStr::String_t("node4"));
    EXPECT_EQ(Entries(t), (V{"node1:8383", "node1.dept.corp:8383", "node2.dept.corp:383", "node2:383",
                             "node3.other.corp:383", "localhost:383", "node4:-1", "node4.dept.corp:-1"}));
    // Adding entries never asks the resolver.
    EXPECT_EQ(resolver->Calls(), 0);
}

TEST_F(AddressTableTest, WithoutDomainEveryAdditionIsOneEntryAndSameTextReplacesInPlace) {
    AddressTable t("");
    t.AddAddress("node1:8383");
    t.AddAddress("other:1");
    t.AddAddress("NODE1:9000");
    // Matching ignores case: "NODE1" replaces node1's port in place and keeps its first spelling.
    EXPECT_EQ(Entries(t), (V{"node1:9000", "other:1"}));
}

TEST_F(AddressTableTest, AnEntryThatNamesNoHostGetsNoTwinInTheDomain) {
    AddressTable t("dept.corp");
    t.AddAddress("[fe80::1;far.test:390]:391");
    t.AddAddress("node1:8383");
    // The host inside a bracketed list is not treated as a name, so it gets no twin and cannot be
    // located.
    EXPECT_EQ(t.LocateAddress("far.test"), nullptr);
    ASSERT_NE(t.LocateAddress("node1"), nullptr);
    EXPECT_EQ(t.LocateAddress("node1")->GetPortNumber(), 8383);
}

TEST_F(AddressTableTest, InvalidEntryIsLoggedAndSkipped) {
    AddressTable t("dept.corp");
    t.AddAddress("a*b:383");
    t.AddAddress("15.*.110.*:1");
    EXPECT_EQ(t.GetCount(), 0);
    // Both bad entries produce one log line each, quoting the entry text; the first carries
    // message id nuv-110.
    ASSERT_EQ(logLines.size(), 2u);
    EXPECT_NE(logLines[0].find("nuv-110"), std::string::npos) << logLines[0];
    EXPECT_NE(logLines[0].find("'a*b:383'"), std::string::npos) << logLines[0];
    EXPECT_NE(logLines[1].find("15.*.110.*:1"), std::string::npos) << logLines[1];
}

TEST_F(AddressTableTest, SortPutsTheMostSpecificFirst) {
    AddressTable t(nullptr);
    for (const char* e : {"*:1", "10.1.*.*:2", "*.dept.corp:3", "node1:4", "10.1.2.3:5", "localhost:6", "10.1.0-9.*:7",
                          "*.a.dept.corp:8", "*.*.*.*:9", "[fe80::*]:10", "127.0.0.1:11"}) {
        t.AddAddress(e);
    }
    t.Sort();
    // Exact names and addresses come first, then domain wildcards with the longer suffix first,
    // then "*", then partial-address patterns. The IPv6 pattern is printed in expanded form.
    EXPECT_EQ(Entries(t), (V{"localhost:6", "127.0.0.1:11", "node1:4", "10.1.2.3:5", "*.a.dept.corp:8", "*.dept.corp:3",
                             "*:1", "10.1.0-9.*:7", "fe80:0:0:0:0:0:0:*:10", "10.1.*.*:2", "*.*.*.*:9"}));
}

TEST_F(AddressTableTest, ShortNameIsRetriedInTheDomain) {
    AddressTable t("dept.corp");
    t.AddAddress("*.dept.corp:383");
    t.Sort();
    Address* a = t.LocateAddress("node7");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetPort(), "383");
    // The short name and its qualified form find the same entry through the domain wildcard.
    EXPECT_EQ(t.LocateAddress("node7.dept.corp"), a);
    EXPECT_EQ(t.LocateAddress("node7.other.corp"), nullptr);
}

TEST_F(AddressTableTest, RangesAndWildcardsInOrder) {
    AddressTable t("dept.corp");
    t.AddAddress("10.1.*.*:2");
    t.AddAddress("10.1.0-9.*:7");
    t.Sort();
    ASSERT_NE(t.LocateAddress("10.1.2.99"), nullptr);
    EXPECT_EQ(t.LocateAddress("10.1.2.99")->GetPort(), "7");
    EXPECT_EQ(t.LocateAddress("10.1.20.5")->GetPort(), "2");
    EXPECT_EQ(t.LocateAddress("10.2.0.1"), nullptr);
    EXPECT_EQ(resolver->Calls(), 0);
}

TEST_F(AddressTableTest, NamesAreFoundThroughTheirAddress) {
    // The fake resolver maps this name, so the table can match it against the address pattern.
    resolver->AddHost("node5.dept.corp", "10.1.5.5");
    AddressTable t("dept.corp");
    t.AddAddress("10.1.5.*:555");
    t.AddAddress("localhost:1");
    t.Sort();
    Address* a = t.LocateAddress("node5.dept.corp");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetPort(), "555");
    EXPECT_EQ(t.LocateAddress("127.0.0.1")->GetPort(), "1");
    // Name lookup ignores case.
    EXPECT_EQ(t.LocateAddress("LOCALHOST")->GetPort(), "1");
    EXPECT_EQ(t.LocateAddress("unknown.dept.corp"), nullptr);
}

TEST_F(AddressTableTest, EmptyTableAsksNobody) {
    AddressTable t("dept.corp");
    EXPECT_EQ(t.LocateAddress("node1"), nullptr);
    EXPECT_EQ(t.LocateAddress("10.1.2.3"), nullptr);
    EXPECT_EQ(resolver->Calls(), 0);
}

TEST_F(AddressTableTest, UnparsableHostThrows) {
    AddressTable t("");
    t.AddAddress("node1:1");
    // A wildcard text is not a host and makes the lookup throw rather than return null.
    EXPECT_THROW(t.LocateAddress("1.*.2.*"), KaPaxMsg::IllegalArgumentError_t);
}

}  // namespace
