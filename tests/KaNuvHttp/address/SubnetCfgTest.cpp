/*
 * Tests the subnet mapping, which turns a value like "a+(node1)-(x)" into a host table of
 * pattern-to-item pairs and an exclusion table per item. `GetMappedItem` uses these tables to
 * choose an item for a host name or address. The fixture gives the resolver lab hosts and clears
 * the cache. It also captures application log lines, so rejected hosts can be checked.
 * Parameterised cases cover item selection. A `Forwarder` registered with the configuration store
 * relays changes to a handle that shares its implementation with the test's handle.
 */
#include <gtest/gtest.h>
#include <ostream>
#include <atomic>
#include <string>
#include <vector>
#include "AddressTestSupport.h"
#include "KaNuvHttp/SubnetCfg.h"
#include "KaNuvHttp/SubnetCfgImpl.h"
#include "KaPaxConfig/ConfigChangeHandler_i.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxLog/Log_t.h"
#include "support/CaseName.h"

using KaNuvHttp::IPCache;
using KaNuvHttp::SubnetCfg;
using KaNuvHttp::SubnetCfgImpl;

namespace {

// The local name "node0" has no domain, so the domain comes from DOMAIN. "twin.lab" deliberately
// shares node1's address.
class SubnetCfgTest : public KaNuvHttpTest::AddressFixture {
protected:
    void SetUp() override {
        AddressFixture::SetUp();
        resolver->localName = "node0";
        resolver->searchDomain = "lab";
        resolver->AddHost("node0.lab", "10.0.0.100");
        resolver->AddHost("node1.lab", "10.0.0.1");
        resolver->AddHost("node2.lab", "10.0.0.2");
        resolver->AddHost("x.lab", "10.0.0.3");
        resolver->AddHost("test.lab", "10.0.0.4");
        resolver->AddHost("x.dev.lab", "10.0.0.5");
        resolver->AddHost("h1.lab", "10.0.0.6");
        resolver->AddHost("n123.lab", "10.1.2.3");
        resolver->AddHost("twin.lab", "10.0.0.1");
        // Clearing the cache keeps entries from earlier tests from answering lookups.
        IPCache::ClearIPCache();
        // The sink captures `this`, so `TearDown` removes it before the fixture is gone.
        KaPaxLog::GetApplicationLog().SetSink(
            [this](const KaPaxStr::String_t& line) { logLines.push_back(line.Std()); });
    }
    void TearDown() override {
        KaPaxLog::GetApplicationLog().SetSink({});
        AddressFixture::TearDown();
    }

    // Builds a handle from a standalone configuration holding MAP and, unless `domain` is null,
    // DOMAIN.
    static SubnetCfg Make(const char* value, const char* domain = "lab") {
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("MAP", value);
        if (domain) configuration.SetAttrValue("DOMAIN", domain);
        return SubnetCfg("MAP", configuration);
    }
    static std::string Item(const SubnetCfg& cfg, const char* host) {
        return cfg.GetMappedItem(KaPaxArray::CharArray_t(host)).ToStdString();
    }
    using Hosts = std::vector<std::pair<std::string, std::string>>;
    static Hosts HostTable(const SubnetCfg& cfg) {
        auto t = cfg->GetHostTable();
        return Hosts(t.begin(), t.end());
    }
    // Returns "<no record>" when the item has no exclusion entry, which tells that case apart from
    // an empty exclusion list.
    static std::vector<std::string> Excluded(const SubnetCfg& cfg, const char* item) {
        auto t = cfg->GetExclusionTable();
        auto it = t.find(item);
        if (it == t.end()) return {"<no record>"};
        return std::vector<std::string>(it->second.begin(), it->second.end());
    }

    std::vector<std::string> logLines;
};

using Hosts = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// Tables built from mapping values.

TEST_F(SubnetCfgTest, EntryWithoutIncludeListIsTheDefault) {
    // An entry without an include list maps "*" to its item. Among several defaults the last one
    // wins, and a trailing comma makes the default item empty. "+(*)" behaves like no list, with
    // an empty exclusion record.
    SubnetCfg a = Make("a");
    EXPECT_EQ(HostTable(a), (Hosts{{"*", "a"}}));
    EXPECT_EQ(Excluded(a, "a"), Names{});
    EXPECT_EQ(HostTable(Make("a,b")), (Hosts{{"*", "b"}}));
    EXPECT_EQ(HostTable(Make("a,")), (Hosts{{"*", ""}}));
    EXPECT_EQ(HostTable(Make("a+(*)")), (Hosts{{"*", "a"}}));
    EXPECT_EQ(Excluded(Make("a+(*)"), "a"), Names{});
}

// A plain name is stored in both its short and qualified forms, whichever form was written.
// Patterns are stored once. Without a domain there is no twin, and the later item replaces the
// earlier one for the same host.
TEST_F(SubnetCfgTest, PlainNamesAreStoredWithTheirTwin) {
    EXPECT_EQ(HostTable(Make("a+(node1)")), (Hosts{{"node1", "a"}, {"node1.lab", "a"}}));
    EXPECT_EQ(HostTable(Make("a+(node1.lab)")), (Hosts{{"node1", "a"}, {"node1.lab", "a"}}));
    EXPECT_EQ(HostTable(Make("a+(*.lab,10.1.*.*)")), (Hosts{{"*.lab", "a"}, {"10.1.*.*", "a"}}));
    EXPECT_EQ(HostTable(Make("a+(h1),b+(h1)", nullptr)), (Hosts{{"h1", "b"}}));
}

// Exclusions of the same item gather across entries, each name with its qualified twin.
TEST_F(SubnetCfgTest, ExclusionsOfOneItemAddUp) {
    SubnetCfg cfg = Make("a+(h1)-(x1),a+(h2)-(x2)");
    EXPECT_EQ(Excluded(cfg, "a"), (Names{"x1", "x1.lab", "x2", "x2.lab"}));
}

// An unclosed list still yields its first host, and blanks are dropped everywhere. A hyphen not
// followed by "(" stays part of the item. CR, LF and ";" separate entries like a comma. Empty,
// blank and empty-list values give an empty table, and none of this is logged.
TEST_F(SubnetCfgTest, MalformedValues) {
    EXPECT_EQ(HostTable(Make("a+(h1,h2")), (Hosts{{"h1", "a"}, {"h1.lab", "a"}}));
    EXPECT_EQ(HostTable(Make("a b + ( h 1 )")), (Hosts{{"h1", "ab"}, {"h1.lab", "ab"}}));
    EXPECT_EQ(HostTable(Make("web-1+(h1)")), (Hosts{{"h1", "web-1"}, {"h1.lab", "web-1"}}));
    EXPECT_EQ(HostTable(Make("a+(h1)\r\n;b")), (Hosts{{"*", "b"}, {"h1", "a"}, {"h1.lab", "a"}}));
    EXPECT_TRUE(HostTable(Make("")).empty());
    EXPECT_TRUE(HostTable(Make("   ")).empty());
    EXPECT_TRUE(HostTable(Make("a+()")).empty());
    EXPECT_TRUE(logLines.empty());
}

// The unusable pattern is logged once with message nuv-421, the parameter name and the host in
// quotes, and the rest of the entry is kept. An entry with only that host adds nothing. With no
// default, an unlisted host gets the empty item.
TEST_F(SubnetCfgTest, RejectedHostIsLoggedAndSkipped) {
    SubnetCfg cfg = Make("a+(h1,1.*.2.*)");
    EXPECT_EQ(HostTable(cfg), (Hosts{{"h1", "a"}, {"h1.lab", "a"}}));
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find("nuv-421"), std::string::npos) << logLines[0];
    EXPECT_NE(logLines[0].find("parameter  MAP."), std::string::npos) << logLines[0];
    EXPECT_NE(logLines[0].find("'1.*.2.*'"), std::string::npos) << logLines[0];
    EXPECT_TRUE(HostTable(Make("a+(1.*.2.*)")).empty());
    EXPECT_EQ(Item(cfg, "h1"), "a");
    EXPECT_EQ(Item(cfg, "node1"), "");
}

// A local name with a domain overrides DOMAIN. Otherwise DOMAIN is used with one leading dot, and
// the alternative host name is set from it. Without DOMAIN, the domain is empty.
TEST_F(SubnetCfgTest, DomainOfTheLocalHostWins) {
    resolver->localName = "node1.lab";
    EXPECT_EQ(Make("a", "other")->GetDomain(), ".lab");
    resolver->localName = "node1";
    EXPECT_EQ(Make("a", "lab")->GetDomain(), ".lab");
    EXPECT_EQ(IPCache::GetAlternativeHostName(), "node1.lab");
    EXPECT_EQ(Make("a", ".lab")->GetDomain(), ".lab");
    EXPECT_EQ(Make("a", nullptr)->GetDomain(), "");
}

// Items of hosts.

struct MapCase {
    // `value` is the mapping, `host` the lookup input and `item` the expected result.
    const char* value;
    const char* host;
    const char* item;
};

// Gives readable case text in gtest failure messages.
std::ostream& operator<<(std::ostream& os, const MapCase& c) { return os << c.value << " for " << c.host; }

class SubnetCfgMap : public SubnetCfgTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(SubnetCfgMap, GetMappedItem) {
    const MapCase& c = GetParam();
    EXPECT_EQ(Item(Make(c.value), c.host), c.item) << c.value << " for " << c.host;
}

// Notable cases: "twin" matches node1 through their shared address, while names that resolve to
// nothing match only by name. A more specific exclusion beats a broader include. Octet ranges are
// inclusive: 20 falls outside 0-9, and fe80::100 outside 0-ff. A default without exclusions wins
// over an IP pattern, yet n123 still gets "a" when only addresses are excluded.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubnetCfgMap,
    ::testing::Values(
        MapCase{"a", "node1", "a"}, MapCase{"a", "10.9.9.9", "a"}, MapCase{"a", "ghost", "a"},
        MapCase{"a,b", "node1", "b"}, MapCase{"a,b", "10.0.0.1", "b"}, MapCase{"a,", "node1", ""},
        MapCase{"a+(*)", "x.lab", "a"}, MapCase{"a+(*)", "10.0.0.3", "a"},
        // Exact names, in either form and any case.
        MapCase{"a+(node1)", "node1", "a"}, MapCase{"a+(node1)", "node1.lab", "a"},
        MapCase{"a+(node1)", "NODE1.LAB", "a"}, MapCase{"a+(node1)", "10.0.0.1", "a"},
        MapCase{"a+(node1)", "node2", ""}, MapCase{"a+(node1)", "twin", "a"},  // resolves to node1's address
        // Names that resolve to nothing do not share an item by address.
        MapCase{"a+(ghost1)", "ghost2", ""}, MapCase{"a+(ghost1)", "ghost1", "a"},
        // Domains, exclusions and their specificity.
        MapCase{"a+(*.lab)-(test.lab)", "x.lab", "a"}, MapCase{"a+(*.lab)-(test.lab)", "test.lab", ""},
        MapCase{"a+(*.lab)-(test.lab)", "test", ""}, MapCase{"a+(*.lab)-(test)", "test.lab", ""},
        MapCase{"a+(*.lab)-(*.dev.lab)", "x.dev.lab", ""}, MapCase{"a+(*.lab)-(*.dev.lab)", "x.lab", "a"},
        MapCase{"a+(*.dev.lab)-(*.lab)", "x.dev.lab", "a"}, MapCase{"a+(*.lab),b+(*.dev.lab)", "x.dev.lab", "b"},
        MapCase{"a+(*.lab),b+(*.dev.lab)", "10.0.0.5", "b"},
        // Addresses: the default is scanned before IP patterns.
        MapCase{"a,b+(10.1.*.*)", "10.1.2.3", "a"}, MapCase{"a-(10.1.*.*),b+(10.1.*.*)", "10.1.2.3", "b"},
        MapCase{"a-(10.1.*.*),b+(10.1.*.*)", "10.2.0.1", "a"}, MapCase{"a-(10.1.*.*),b+(10.1.*.*)", "n123", "a"},
        MapCase{"b+(10.1.0-9.*)", "10.1.2.3", "b"}, MapCase{"b+(10.1.0-9.*)", "10.1.20.3", ""},
        MapCase{"b+(10.1.*.*)", "n123", "b"}, MapCase{"b+(10.1.2.3)", "n123", "b"},
        MapCase{"b+(fe80::0-ff)", "fe80::a0", "b"}, MapCase{"b+(fe80::0-ff)", "fe80::100", ""},
        MapCase{"a+(h1,1.*.2.*)", "h1", "a"}, MapCase{"a+(h1,1.*.2.*)", "node1", ""}, MapCase{"", "node1", ""},
        MapCase{"a-(node1)", "node1", ""}, MapCase{"a-(node1)", "10.0.0.1", ""}, MapCase{"a-(node1)", "node2", "a"}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.value, "for", info.param.host); });

// With no domain, h1 keeps only the later item.
TEST_F(SubnetCfgTest, NamesOfUnknownDomainWithoutDefault) {
    SubnetCfg cfg = Make("a+(h1),b+(h1)", nullptr);
    EXPECT_EQ(Item(cfg, "h1"), "b");
}

// A pattern as input throws, and the handle still answers normal lookups afterwards.
TEST_F(SubnetCfgTest, PatternInputThrows) {
    SubnetCfg cfg = Make("a");
    EXPECT_THROW(cfg.GetMappedItem(KaPaxArray::CharArray_t("1.*.2.*")), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_EQ(Item(cfg, "node1"), "a");
}

// A default-constructed handle has no implementation. Lookups and updates throw
// `IllegalStateError` with message 16, naming the called method, and `operator->` yields null.
TEST_F(SubnetCfgTest, NullHandleThrows16) {
    SubnetCfg none;
    try {
        none.GetMappedItem(KaPaxArray::CharArray_t("node1"));
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(KaNuvHttpTest::MessageNumber(e), 16);
        EXPECT_EQ(e.GetMessageList()[0].GetParameters().at(0).Std(), "SubnetCfg::GetMappedItem()");
    }
    KaPaxConfig::ChangedConfiguration_t change(KaPaxConfig::Configuration_t(), {"MAP"});
    try {
        none.Update(change);
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(e.GetMessageList()[0].GetParameters().at(0).Std(), "SubnetCfg::Update()");
    }
    EXPECT_EQ(none.operator->(), nullptr);
}

// Copies share one implementation, so emptying the first copy leaves the second fully working.
TEST_F(SubnetCfgTest, HandlesShareTheImplementation) {
    SubnetCfg first = Make("a");
    SubnetCfg second = first;
    EXPECT_EQ(first.operator->(), second.operator->());
    first = SubnetCfg();
    EXPECT_EQ(Item(second, "node1"), "a");
}

// Changes arrive through the configuration store.

class Forwarder : public KaPaxConfig::ConfigChangeHandler_i {
public:
    // Holds a copy of the test's handle. Updates through it therefore change the shared
    // implementation that `cfg` reads. `calls` counts each delivery.
    explicit Forwarder(SubnetCfg cfg) : cfg_(std::move(cfg)) {}
    void Update(const KaPaxConfig::ChangedConfiguration_t& change) override {
        cfg_.Update(change);
        ++calls;
    }
    std::atomic<int> calls{0};

private:
    SubnetCfg cfg_;
};

class SubnetCfgChange : public SubnetCfgTest {
protected:
    // A null `value` removes the key instead of setting it.
    static void Store(const char* ns, const char* key, const char* value) {
        KaPaxConfig::ConfigUpdate_t update;
        if (value)
            update.SetAttr(ns, key, value);
        else
            update.RemoveAttr(ns, key);
        update.Apply(true);
    }
};

// An unrelated key reaches the handle without a rebuild. A MAP change rebuilds from the store's
// value. A DOMAIN change re-reads the last mapping with the new domain and moves the alternative
// host name. Removing MAP empties the table.
TEST_F(SubnetCfgChange, MappingKeyAndDomainRebuildOtherKeysDoNot) {
    Store("test.subnet", "MAP", "b+(node2)");
    Store("test.subnet", "OTHER", "1");
    // The handle starts from a configuration that differs from the store, so a rebuild would show.
    SubnetCfg cfg = Make("a+(node1)");
    Forwarder forwarder(cfg);
    KaPaxConfig::ConfigNamespace_t subnet("test.subnet");
    KaPaxConfig::ConfigNamespace_t http("nuv.http");
    subnet.Register(&forwarder);
    http.Register(&forwarder);

    // The forwarder is called, but the table still holds `Make`'s "a+(node1)", so no rebuild
    // happened.
    Store("test.subnet", "OTHER", "2");
    EXPECT_EQ(forwarder.calls, 1);
    EXPECT_EQ(Item(cfg, "node1"), "a");
    EXPECT_EQ(HostTable(cfg), (Hosts{{"node1", "a"}, {"node1.lab", "a"}}));

    Store("test.subnet", "MAP", "c+(node2)");
    EXPECT_EQ(forwarder.calls, 2);
    EXPECT_EQ(Item(cfg, "node1"), "");
    EXPECT_EQ(Item(cfg, "node2"), "c");
    EXPECT_EQ(HostTable(cfg), (Hosts{{"node2", "c"}, {"node2.lab", "c"}}));

    // A change of DOMAIN alone re-reads the mapping last given with the new domain.
    Store("nuv.http", "DOMAIN", "other");
    EXPECT_EQ(forwarder.calls, 3);
    EXPECT_EQ(cfg->GetDomain(), ".other");
    EXPECT_EQ(HostTable(cfg), (Hosts{{"node2", "c"}, {"node2.other", "c"}}));
    EXPECT_EQ(IPCache::GetAlternativeHostName(), "node0.other");

    Store("test.subnet", "MAP", nullptr);
    EXPECT_EQ(forwarder.calls, 4);
    EXPECT_TRUE(HostTable(cfg).empty());
    EXPECT_EQ(Item(cfg, "node2"), "");

    // Unregistering first keeps the clean-up removals from reaching the handle, and the removals
    // leave the store as it was for later tests.
    subnet.Unregister(&forwarder);
    http.Unregister(&forwarder);
    Store("nuv.http", "DOMAIN", nullptr);
    Store("test.subnet", "OTHER", nullptr);
}

}  // namespace
