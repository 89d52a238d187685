/*
 * Exercises the host name and address cache through the addressing fixture: a scripted resolver
 * whose forward, reverse and total call counters show when the cache answers on its own, and an
 * `Advance` clock that ages entries against the 1800-second time-out these tests assume. Most
 * tests resolve with the fixture's `IP` and `Node` helpers, seed pairs with `AddToIPCache` and
 * remove them with `DeleteFromIPCache`, then check the counters and `GetEntryCount`. Configuration
 * keys such as DOMAIN and HOSTNAME_CACHE_TIMEOUT are set with `SetHttpKey`. Trace output is
 * checked by raising a trace mask and capturing lines.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include "AddressTestSupport.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/address/IPCacheImpl.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaNuvHttp::IPCache;
using KaNuvHttp::IPCacheImpl;

namespace {

class IPCacheTest : public KaNuvHttpTest::AddressFixture {};

TEST_F(IPCacheTest, FreshEntryAnswersWithoutResolverAndStaleOneAsksAgain) {
    resolver->AddHost("node1.dept.corp", "10.0.0.1");
    EXPECT_EQ(IP("node1.dept.corp"), "10.0.0.1");
    EXPECT_EQ(resolver->forwardCalls, 1);
    Advance(1800);  // an age equal to the time-out is still fresh
    EXPECT_EQ(IP("node1.dept.corp"), "10.0.0.1");
    EXPECT_EQ(resolver->forwardCalls, 1);
    // One more second makes the age 1801, which is past the time-out, so the resolver is asked
    // again. The refreshed entry then answers the next call by itself.
    Advance(1);
    EXPECT_EQ(IP("node1.dept.corp"), "10.0.0.1");
    EXPECT_EQ(resolver->forwardCalls, 2);
    EXPECT_EQ(IP("node1.dept.corp"), "10.0.0.1");
    EXPECT_EQ(resolver->forwardCalls, 2);
}

// A reverse lookup fills both directions. The upper-case name then resolves from the same entry,
// so the total stays at one call. Past the time-out, the reverse entry also expires.
TEST_F(IPCacheTest, ReverseLookupsAreCachedBothWays) {
    resolver->AddHost("node1.dept.corp", "10.0.0.1");
    EXPECT_EQ(Node("10.0.0.1"), "node1.dept.corp");
    EXPECT_EQ(resolver->reverseCalls, 1);
    EXPECT_EQ(Node("10.0.0.1"), "node1.dept.corp");
    EXPECT_EQ(IP("NODE1.DEPT.CORP"), "10.0.0.1");
    EXPECT_EQ(resolver->Calls(), 1);
    Advance(1801);
    EXPECT_EQ(Node("10.0.0.1"), "node1.dept.corp");
    EXPECT_EQ(resolver->reverseCalls, 2);
}

// Short and differently cased names are qualified with "dept.corp" and share one entry. The single
// forward lookup also serves the reverse direction, so `Node` needs no reverse call.
TEST_F(IPCacheTest, ShortNamesAreQualifiedWithTheDomain) {
    ASSERT_EQ(IPCacheImpl::Instance().GetDomain(), "dept.corp");
    resolver->AddHost("node1.dept.corp", "10.0.0.1");
    EXPECT_EQ(IP("node1"), "10.0.0.1");
    EXPECT_EQ(IP("NODE1.DEPT.CORP"), "10.0.0.1");
    EXPECT_EQ(IP("node1.dept.corp"), "10.0.0.1");
    EXPECT_EQ(resolver->forwardCalls, 1);
    EXPECT_EQ(Node("10.0.0.1"), "node1.dept.corp");
    EXPECT_EQ(resolver->reverseCalls, 0);
}

// The local name "node0" has no dot, so the domain comes from the DOMAIN key, with its leading dot
// dropped. The single forward lookup of node1.lab also answers the reverse query.
TEST_F(IPCacheTest, DomainComesFromConfigurationWhenTheOwnNameHasNone) {
    resolver->localName = "node0";
    SetHttpKey("DOMAIN", ".lab");
    EXPECT_EQ(IPCacheImpl::Instance().GetDomain(), "lab");
    resolver->searchDomain = "lab";
    resolver->AddHost("node1.lab", "10.0.0.1");
    EXPECT_EQ(IP("node1"), "10.0.0.1");
    EXPECT_EQ(Node("10.0.0.1"), "node1.lab");
    EXPECT_EQ(resolver->Calls(), 1);
}

// Loopback is answered in either direction and in any case without the resolver, and it leaves no
// entry behind.
TEST_F(IPCacheTest, LoopbackNeedsNoResolver) {
    EXPECT_EQ(IP("LocalHost"), "127.0.0.1");
    EXPECT_EQ(Node("127.0.0.1"), "localhost");
    EXPECT_EQ(resolver->Calls(), 0);
    EXPECT_EQ(IPCacheImpl::Instance().GetEntryCount(), 0u);
}

// A failed lookup returns its input and stores nothing, so every repeat asks the resolver again.
TEST_F(IPCacheTest, UnresolvableNameComesBackUnchangedAndIsNotStored) {
    EXPECT_EQ(IP("Ghost.dept.corp"), "Ghost.dept.corp");
    EXPECT_EQ(IP("Ghost.dept.corp"), "Ghost.dept.corp");
    EXPECT_EQ(resolver->forwardCalls, 2);
    EXPECT_EQ(Node("10.9.9.9"), "10.9.9.9");
    EXPECT_EQ(resolver->reverseCalls, 1);
    EXPECT_EQ(IPCacheImpl::Instance().GetEntryCount(), 0u);
}

// Input that is already an address needs no forward lookup, and input that is already a name needs
// no reverse lookup. The empty text and a 5000-character text also pass through without any
// resolver call.
TEST_F(IPCacheTest, AddressesAndNamesNeedNoLookupOfTheirOwnKind) {
    EXPECT_EQ(IP("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(IP("fe80::1"), "fe80::1");
    EXPECT_EQ(Node("node1.dept.corp"), "node1.dept.corp");
    EXPECT_EQ(IP(""), "");
    EXPECT_EQ(IP(std::string(5000, 'a')), std::string(5000, 'a'));
    EXPECT_EQ(resolver->Calls(), 0);
}

// The texts of the trace points on "nuv.http.client" while `action` runs.
template <class Action>
std::vector<std::string> ClientTraces(Action action) {
    auto& registry = KaPaxTrc::TraceRegistry_t::Instance();
    unsigned previous = registry.GetMask("nuv.http.client");
    // Mask 17 switches on the trace points that the filter below keeps; the previous mask is put
    // back once the capture has closed.
    registry.SetMask("nuv.http.client", 17);
    std::vector<std::string> texts;
    {
        // The capture exists only inside this block, so it stops collecting before the mask is
        // restored.
        KaPaxTrc::TraceCapture_t capture;
        action();
        for (const auto& line : capture.Lines()) {
            if (line.object == "nuv.http.client" && line.mask == 17u) texts.push_back(line.text);
        }
    }
    registry.SetMask("nuv.http.client", previous);
    return texts;
}

// A miss traces the lookup, the insertion and a `DeleteEntry` of the name before the result line.
// A hit traces only the lookup and the cached answer.
TEST_F(IPCacheTest, LookupTracesEachStep) {
    resolver->AddHost("node1.dept.corp", "10.0.0.1");
    auto miss = ClientTraces([] { IP("node1"); });
    EXPECT_EQ(miss, (std::vector<std::string>{"IPCache::GetIPAddress() looking up entry: node1.dept.corp",
                                              "IPCache::GetIPAddress() adding new entry: node1.dept.corp",
                                              "IPCache::AddEntry(10.0.0.1, node1.dept.corp)",
                                              "IPCache::DeleteEntry(node1.dept.corp)", "Looked up node1: 10.0.0.1"}));
    auto hit = ClientTraces([] { IP("node1"); });
    EXPECT_EQ(hit, (std::vector<std::string>{"IPCache::GetIPAddress() looking up entry: node1.dept.corp",
                                             "IPCache::GetIPAddress() returning cached entry: node1.dept.corp"}));
}

TEST_F(IPCacheTest, DeletingTracesEveryLinkFollowed) {
    IPCache::AddToIPCache(KaPaxArray::CharArray_t("10.0.0.5"), KaPaxArray::CharArray_t("a"));
    auto traces = ClientTraces([] { IPCache::DeleteFromIPCache(KaPaxArray::CharArray_t("a")); });
    EXPECT_EQ(traces, (std::vector<std::string>{"IPCache::DeleteEntry(a)", "IPCache::DeleteEntry(10.0.0.5)",
                                                "IPCache::DeleteEntry(a.dept.corp)"}));
}

TEST_F(IPCacheTest, DeletingANameFollowsTheLinks) {
    resolver->AddForward("a.dept.corp", "10.0.0.5");
    resolver->AddForward("b.dept.corp", "10.0.0.5");
    IP("a");
    IP("b");
    EXPECT_EQ(Node("10.0.0.5"), "b.dept.corp");
    EXPECT_EQ(resolver->Calls(), 2);
    IPCache::DeleteFromIPCache(KaPaxArray::CharArray_t("a"));
    EXPECT_EQ(IPCacheImpl::Instance().GetEntryCount(), 0u);
    IP("b");
    EXPECT_EQ(resolver->forwardCalls, 3);
}

TEST_F(IPCacheTest, AddedPairsAnswerWithoutResolver) {
    IPCache::AddToIPCache(KaPaxArray::CharArray_t("10.7.7.7"), KaPaxArray::CharArray_t("given"));
    EXPECT_EQ(Node("10.7.7.7"), "given.dept.corp");
    EXPECT_EQ(IP("given"), "10.7.7.7");
    EXPECT_EQ(resolver->Calls(), 0);
    // The pair replaces what the name had.
    IPCache::AddToIPCache(KaPaxArray::CharArray_t("10.7.7.8"), KaPaxArray::CharArray_t("GIVEN.dept.corp"));
    EXPECT_EQ(IP("given"), "10.7.7.8");
    EXPECT_EQ(Node("10.7.7.7"), "10.7.7.7");
    EXPECT_EQ(resolver->reverseCalls, 1);
}

// Deleting the name also drops its IPv6 reverse entry. The next `Node` asks the resolver, which
// knows no such host, so the address comes back.
TEST_F(IPCacheTest, IPv6ReverseEntryGoesWithItsName) {
    IPCache::AddToIPCache(KaPaxArray::CharArray_t("fe80::1"), KaPaxArray::CharArray_t("v6host"));
    EXPECT_EQ(Node("fe80::1"), "v6host.dept.corp");
    IPCache::DeleteFromIPCache(KaPaxArray::CharArray_t("v6host"));
    EXPECT_EQ(Node("fe80::1"), "fe80::1");
    EXPECT_EQ(resolver->reverseCalls, 1);
}

// The alternative name does not change `GetHostName`. The own address and its reverse lookup add
// no resolver calls after `before` is taken. The alternative name is not cached, so one forward
// lookup is made for it and fails.
TEST_F(IPCacheTest, AlternativeHostName) {
    resolver->localName = "node0.dept.corp";
    resolver->AddHost("node0.dept.corp", "10.0.0.100");
    IPCache::SetAlternativeHostName(KaPaxArray::CharArray_t("node0.other"));
    EXPECT_EQ(IPCache::GetAlternativeHostName(), "node0.other");
    EXPECT_EQ(IPCache::GetHostName(), "node0.dept.corp");
    int before = resolver->Calls();
    EXPECT_EQ(IPCache::GetHostAddress(), "10.0.0.100");
    EXPECT_EQ(Node("10.0.0.100"), "node0.dept.corp");
    EXPECT_EQ(resolver->Calls(), before);
    EXPECT_EQ(IP("node0.other"), "node0.other");
    EXPECT_EQ(resolver->forwardCalls, before + 1);
}

// With a time-out of 0, an entry is still fresh at age 0 but stale one second later. Negative, too
// large or overflowing values are clamped to 315360000, non-numeric text gives 0, and 60 is taken
// as given.
TEST_F(IPCacheTest, TimeoutFromConfiguration) {
    resolver->AddHost("node1.dept.corp", "10.0.0.1");
    SetHttpKey("HOSTNAME_CACHE_TIMEOUT", "0");
    EXPECT_EQ(IPCacheImpl::Instance().GetTimeout(), 0.0);
    IP("node1");
    IP("node1");
    EXPECT_EQ(resolver->forwardCalls, 1);
    Advance(1);
    IP("node1");
    EXPECT_EQ(resolver->forwardCalls, 2);

    SetHttpKey("HOSTNAME_CACHE_TIMEOUT", "-5");
    EXPECT_EQ(IPCacheImpl::Instance().GetTimeout(), 315360000.0);
    SetHttpKey("HOSTNAME_CACHE_TIMEOUT", "315360001");
    EXPECT_EQ(IPCacheImpl::Instance().GetTimeout(), 315360000.0);
    SetHttpKey("HOSTNAME_CACHE_TIMEOUT", "99999999999999999999");
    EXPECT_EQ(IPCacheImpl::Instance().GetTimeout(), 315360000.0);
    SetHttpKey("HOSTNAME_CACHE_TIMEOUT", "abc");
    EXPECT_EQ(IPCacheImpl::Instance().GetTimeout(), 0.0);
    SetHttpKey("HOSTNAME_CACHE_TIMEOUT", "60");
    EXPECT_EQ(IPCacheImpl::Instance().GetTimeout(), 60.0);
}

// Each seeded pair leaves three entries (short name, address, qualified name), so MaxEntries/2+50
// pairs would exceed MaxEntries without a bound. The octets stay below 250; for example, i=1000
// gives 10.2.4.0. The clock moves every seventh pair, so entries differ in age.
TEST_F(IPCacheTest, GrowthIsBounded) {
    for (size_t i = 0; i < IPCacheImpl::MaxEntries / 2 + 50; ++i) {
        IPCache::AddToIPCache(
            KaPaxArray::CharArray_t("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
            KaPaxArray::CharArray_t("h" + std::to_string(i)));
        Advance(i % 7 == 0 ? 1 : 0);
    }
    EXPECT_LE(IPCacheImpl::Instance().GetEntryCount(), IPCacheImpl::MaxEntries);
    // The newest pair is still there.
    size_t last = IPCacheImpl::MaxEntries / 2 + 49;
    EXPECT_EQ(IP("h" + std::to_string(last)), "10.2." + std::to_string(last / 250) + "." + std::to_string(last % 250));
    EXPECT_EQ(resolver->Calls(), 0);
}

// Four threads each make 50 rounds over the 20 hosts, checking both directions. Mismatches are
// counted in an atomic, so the final count is exact.
TEST_F(IPCacheTest, ConcurrentLookupsAgree) {
    for (int i = 0; i < 20; ++i)
        resolver->AddHost("n" + std::to_string(i) + ".dept.corp", "10.3.0." + std::to_string(i));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int round = 0; round < 50; ++round) {
                int i = round % 20;
                if (IP("n" + std::to_string(i)) != "10.3.0." + std::to_string(i)) ++wrong;
                if (Node("10.3.0." + std::to_string(i)) != "n" + std::to_string(i) + ".dept.corp") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
