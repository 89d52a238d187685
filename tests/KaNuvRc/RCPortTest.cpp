/*
 * Checks how RCPort and RCPortNumber turn a host text into the reverse-channel port, on top of
 * RcPortFixture. The fixture supplies a stub resolver, whose localName is the own host name
 * (node0.lab in domain lab unless a test changes it), and the setters SetRcp, SetHttp, SetPorts
 * and SetPortsKey for the configuration keys. Without configuration every host gets 9090.
 * SERVER_PORT gives the own host's names their port, entries in the ports table override it, and
 * bind addresses join the own names. The tests also check when the cached table is built again,
 * and they count message 110, which reports a refused entry, through a log sink kept by the
 * fixture.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include "KaNuvRc/RCPort.h"
#include "KaNuvRc/support/RcPortFixture.h"
#include "KaPaxLog/Log_t.h"

namespace {

using KaNuvRc::RCPort;
using KaNuvRc::RCPortNumber;

// Returns the port as std::string so that EXPECT_EQ compares text rather than pointers; a null
// host is passed on unchanged.
std::string Port(const char* host) { return RCPort(host).ToStdString(); }

// Adds to RcPortFixture a sink that keeps every application log line, so a test can pick out the
// lines of one catalog message.
class RCPortTest : public KaNuvRcTest::RcPortFixture {
protected:
    void SetUp() override {
        RcPortFixture::SetUp();
        // The sink can be called from whichever thread logs, hence the lock; the lambda captures
        // this, so it must be detached before the fixture is destroyed.
        KaPaxLog::GetApplicationLog().SetSink([this](const KaPaxStr::String_t& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            logLines_.push_back(line.Std());
        });
    }
    void TearDown() override {
        // Detaching comes before the base TearDown, so nothing logged from then on reaches this
        // fixture's vector.
        KaPaxLog::GetApplicationLog().SetSink({});
        RcPortFixture::TearDown();
    }
    // The application log lines of message `number` so far.
    std::vector<std::string> Logged(int number) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        // Message numbers appear in a line as "nuv-" followed by the number, e.g. "nuv-110".
        const std::string tag = "nuv-" + std::to_string(number);
        for (const auto& line : logLines_)
            if (line.find(tag) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> logLines_;
};

// With no keys set, every host text, including null and empty, gets 9090, which is
// DefaultRcProxyPort; RCPort() without a host gives the own host's port.
TEST_F(RCPortTest, WithoutConfigurationEveryHostHas9090) {
    EXPECT_EQ(Port("localhost"), "9090");
    EXPECT_EQ(Port("node0.lab"), "9090");
    EXPECT_EQ(Port("127.0.0.1"), "9090");
    EXPECT_EQ(Port("far.example"), "9090");
    EXPECT_EQ(Port(nullptr), "9090");
    EXPECT_EQ(Port(""), "9090");
    EXPECT_STREQ(RCPort(), "9090");
    EXPECT_EQ(RCPortNumber(), KaNuvRc::DefaultRcProxyPort);
    EXPECT_EQ(RCPortNumber("far.example"), 9090);
}

TEST_F(RCPortTest, ServerPortIsTheOwnHostsPortUnderEveryNameAndOtherHostsHave9090) {
    SetRcp("SERVER_PORT", "7000");
    EXPECT_EQ(Port("localhost"), "7000");
    EXPECT_EQ(Port("127.0.0.1"), "7000");
    EXPECT_EQ(Port("node0.lab"), "7000");
    EXPECT_EQ(Port("NODE0.LAB"), "7000");
    // The short name finds the own entry through the table's domain.
    EXPECT_EQ(Port("node0"), "7000");
    EXPECT_STREQ(RCPort(), "7000");
    EXPECT_EQ(RCPortNumber(), 7000);
    EXPECT_EQ(RCPortNumber("node0.lab"), 7000);
    EXPECT_EQ(Port("other.lab"), "9090");
    EXPECT_EQ(Port("10.1.2.3"), "9090");
}

// A SERVER_PORT of 0 or an empty value counts as unset, so the own host falls back to 9090 too.
TEST_F(RCPortTest, ServerPortZeroOrEmptyGives9090) {
    SetRcp("SERVER_PORT", "0");
    EXPECT_EQ(Port("node0.lab"), "9090");
    EXPECT_STREQ(RCPort(), "9090");
    SetRcp("SERVER_PORT", "");
    EXPECT_EQ(Port("localhost"), "9090");
    EXPECT_EQ(Port("127.0.0.1"), "9090");
}

TEST_F(RCPortTest, AnEntryOfTheOwnHostGivesLocalhostItsPortAndNuvRcpIsNotRead) {
    SetRcp("SERVER_PORT", "7000");
    SetRcp("SERVER_BIND_ADDR", "10.0.0.5");
    SetPorts("node0.lab:1234");
    EXPECT_EQ(Port("localhost"), "1234");
    EXPECT_EQ(Port("127.0.0.1"), "1234");
    EXPECT_EQ(Port("node0"), "1234");
    EXPECT_STREQ(RCPort(), "1234");
    // The bind names belong to the branch that reads SERVER_PORT.
    EXPECT_EQ(Port("10.0.0.5"), "9090");
}

// Entries split at ',' and ';', and blanks are removed even inside a name, so "Host C" matches
// hostc. Names compare without case, and short table names match the full name in domain lab.
// Setting the key again replaces its earlier entries, so hosta falls back to 9090.
TEST_F(RCPortTest, EntriesSplitAtCommaAndSemicolonAndBlanksVanish) {
    SetPorts("HostA:1000; hostB:2000");
    EXPECT_EQ(Port("hosta"), "1000");
    EXPECT_EQ(Port("HOSTA.lab"), "1000");
    EXPECT_EQ(Port("hostb"), "2000");
    SetPorts("Host C:3000 , hostd:4000");
    EXPECT_EQ(Port("hostc.lab"), "3000");
    EXPECT_EQ(Port("hostd.lab"), "4000");
    EXPECT_EQ(Port("hosta"), "9090");
    // None of these entries was refused.
    EXPECT_TRUE(Logged(110).empty());
}

TEST_F(RCPortTest, ABracketedIPv6EntryStaysWholeAndAnEntryWithoutPortIsAdded) {
    SetPorts("[fe80::1]:1000,hostc");
    // The bracketed address matches whether it is asked with or without brackets.
    EXPECT_EQ(Port("fe80::1"), "1000");
    EXPECT_EQ(Port("[fe80::1]"), "1000");
    // A port-less entry is in the table: its port text is the table's "no port", not the default.
    EXPECT_EQ(Port("hostc.lab"), "-1");
    // RCPortNumber agrees with atoi of the port text, here -1.
    EXPECT_EQ(RCPortNumber("hostc.lab"), std::atoi(Port("hostc.lab").c_str()));
    EXPECT_TRUE(Logged(110).empty());
}

TEST_F(RCPortTest, ABracketKeepsASeparatorInsideTheEntry) {
    // Split at its ';' the text would give the valid entry "far.test:390".
    SetPorts("[fe80::1;far.test:390]:391");
    // The ';' inside the brackets splits nothing, so far.test gets no entry from this text and
    // keeps 9090.
    EXPECT_EQ(Port("far.test"), "9090");
}

// The entries of every attribute under the ports key are merged, whatever the attribute is called;
// a "*." pattern matches a name below that domain, such as x.three.test.
TEST_F(RCPortTest, EveryAttributeOfNuvRcPortsAddsItsEntries) {
    SetPortsKey("FIRST", "one.test:1001");
    SetPortsKey("any name", "two.test:1002;*.three.test:1003");
    EXPECT_EQ(Port("one.test"), "1001");
    EXPECT_EQ(Port("two.test"), "1002");
    EXPECT_EQ(Port("x.three.test"), "1003");
}

// Bind addresses get the own SERVER_PORT. The list splits at ',' and ';' and blanks are trimmed,
// and names that are already own names are not added again. The short alias matches through domain
// lab.
TEST_F(RCPortTest, BindAddressesAreAddedWithTheOwnPortAndTheOwnNamesNotTwice) {
    SetRcp("SERVER_PORT", "7000");
    SetRcp("SERVER_BIND_ADDR", "  10.0.0.5, localhost;127.0.0.1,node0.lab; ;  alias.lab ");
    EXPECT_EQ(Port("10.0.0.5"), "7000");
    EXPECT_EQ(Port("alias.lab"), "7000");
    EXPECT_EQ(Port("alias"), "7000");
    EXPECT_EQ(Port("localhost"), "7000");
    EXPECT_EQ(Port("127.0.0.1"), "7000");
    // An address that is not listed gets 9090, even though it differs from a listed one by only
    // its last digit.
    EXPECT_EQ(Port("10.0.0.6"), "9090");
    // Leading and lone blanks are no names: nothing was refused.
    EXPECT_TRUE(Logged(110).empty());
}

// Three entries are refused. Valid entries around them, in the same attribute or in another, still
// count, and so does SERVER_PORT for the own names.
TEST_F(RCPortTest, GarbageEntriesAreLoggedAsMessage110AndSkipped) {
    SetRcp("SERVER_PORT", "7000");
    SetPorts("good.test:1000;a*b:2000;15.*.110.*:3000");
    SetPortsKey("MORE", "15.*.0-248.*:4000, other.test:5000");
    EXPECT_EQ(Port("good.test"), "1000");
    EXPECT_EQ(Port("other.test"), "5000");
    EXPECT_EQ(Port("localhost"), "7000");
    EXPECT_EQ(Port("node0.lab"), "7000");
    // Each build reports each refused entry once.
    const std::vector<std::string> lines = Logged(110);
    // Three lines for three refused entries also show that the four lookups share one build: a
    // build for each lookup would log each entry four times, twelve lines in all.
    ASSERT_EQ(lines.size(), 3u);
    for (const char* entry : {"a*b:2000", "15.*.110.*:3000", "15.*.0-248.*:4000"}) {
        int found = 0;
        for (const auto& line : lines) found += line.find(entry) != std::string::npos;
        EXPECT_EQ(found, 1) << entry;
    }
    // The first line carries the text of message 110.
    EXPECT_NE(lines[0].find("An invalid host entry has been detected"), std::string::npos) << lines[0];
}

// Host texts that cannot be host names get 9090, even with a pattern in the table.
TEST_F(RCPortTest, AHostTextThatIsNoHostGetsTheDefault) {
    SetPorts("*.test:1000");
    EXPECT_EQ(Port("[[["), "9090");
    EXPECT_EQ(Port("a b"), "9090");
    EXPECT_EQ(RCPortNumber("::::::::::"), 9090);
}

// A port text that is not a number, here http, comes out as atoi's value, 0.
TEST_F(RCPortTest, ANonNumericPortIsZeroAsANumber) {
    SetPorts("far.test:http");
    EXPECT_EQ(RCPortNumber("far.test"), std::atoi(Port("far.test").c_str()));
}

// An own name without a domain takes DOMAIN from the http keys: the short entry svc matches
// svc.corp.test, and the short question db matches the entry db.corp.test.
TEST_F(RCPortTest, AnOwnNameWithoutDomainTakesTheConfiguredDomain) {
    resolver->localName = "node0";
    SetHttp("DOMAIN", "corp.test");
    SetPorts("svc:390;db.corp.test:391");
    EXPECT_EQ(Port("svc.corp.test"), "390");
    EXPECT_EQ(Port("db"), "391");
}

// The own name node0.lab brings domain lab, which is used instead of DOMAIN, so svc matches
// svc.lab but not svc.corp.test.
TEST_F(RCPortTest, TheOwnNamesDomainWinsOverTheConfiguredOne) {
    SetHttp("DOMAIN", "corp.test");
    SetPorts("svc:390");
    EXPECT_EQ(Port("svc.lab"), "390");
    EXPECT_EQ(Port("svc.corp.test"), "9090");
}

TEST_F(RCPortTest, AChangeOfServerPortRebuildsTheTableOtherKeysOfNuvRcpDoNot) {
    SetRcp("SERVER_PORT", "7000");
    EXPECT_STREQ(RCPort(), "7000");
    // The own name is read at each build: a changed name shows which build answers.
    resolver->localName = "node1.lab";
    SetRcp("SERVER_BIND_ADDR", "10.0.0.5");
    SetRcp("OTHER", "1");
    EXPECT_EQ(Port("10.0.0.5"), "9090");
    EXPECT_EQ(Port("node1.lab"), "9090");
    SetRcp("SERVER_PORT", "7001");
    EXPECT_EQ(Port("10.0.0.5"), "7001");
    EXPECT_EQ(Port("node1.lab"), "7001");
    EXPECT_STREQ(RCPort(), "7001");
}

// Setting DOMAIN to the value it already has, or changing other http keys, keeps the table. Only a
// new DOMAIN value builds again, and that build also picks up the own name node1, which was set
// earlier.
TEST_F(RCPortTest, AChangeOfTheDomainRebuildsTheTableOtherKeysOfNuvHttpDoNot) {
    resolver->localName = "node0";
    SetHttp("DOMAIN", "corp.test");
    SetPorts("svc:390");
    EXPECT_EQ(Port("svc.corp.test"), "390");
    SetHttp("OTHER_KEY", "1");
    SetHttp("DOMAIN", "corp.test");
    EXPECT_EQ(Port("svc.corp.test"), "390");
    EXPECT_EQ(Port("svc.other.test"), "9090");
    resolver->localName = "node1";
    SetHttp("OTHER_KEY", "2");
    EXPECT_EQ(Port("svc.other.test"), "9090");
    SetHttp("DOMAIN", "other.test");
    EXPECT_EQ(Port("svc.other.test"), "390");
    EXPECT_EQ(Port("svc.corp.test"), "9090");
}

// A new value for an attribute that already exists under the ports key also builds again.
TEST_F(RCPortTest, AnyChangeOfNuvRcPortsRebuildsTheTable) {
    EXPECT_EQ(Port("far.test"), "9090");
    SetPortsKey("ANY_NAME", "far.test:500");
    EXPECT_EQ(Port("far.test"), "500");
    SetPortsKey("ANY_NAME", "far.test:501");
    EXPECT_EQ(Port("far.test"), "501");
}

// RCClearPortCache forces a build without any configuration change; it picks up node1.lab as the
// own name, so node0.lab loses the own port.
TEST_F(RCPortTest, ClearingTheCacheRebuildsFromTheConfigurationAsItStands) {
    SetRcp("SERVER_PORT", "7000");
    EXPECT_STREQ(RCPort(), "7000");
    resolver->localName = "node1.lab";
    EXPECT_EQ(Port("node1.lab"), "9090");
    KaNuvRc::RCClearPortCache();
    EXPECT_EQ(Port("node1.lab"), "7000");
    EXPECT_EQ(Port("node0.lab"), "9090");
}

// Pointers returned by earlier RCPort() calls must still read their own text after later builds,
// including the build after the cache is cleared.
TEST_F(RCPortTest, TheLocalPortTextStaysReadableAcrossRebuilds) {
    SetRcp("SERVER_PORT", "7000");
    const char* first = RCPort();
    SetRcp("SERVER_PORT", "7001");
    const char* second = RCPort();
    KaNuvRc::RCClearPortCache();
    SetPorts("node0.lab:7002");
    const char* third = RCPort();
    EXPECT_STREQ(first, "7000");
    EXPECT_STREQ(second, "7001");
    EXPECT_STREQ(third, "7002");
}

// A name service whose own host name cannot be had while `fail` is set.
class FailingResolver : public KaNuvHttpTest::StubResolver {
public:
    bool fail = true;
    // Throws while fail is set and otherwise answers as the stub does, so a build fails where it
    // reads the own name.
    KaPaxStr::String_t GetLocalHostName() override {
        if (fail) throw std::runtime_error("no host name");
        return StubResolver::GetLocalHostName();
    }
};

// A build that throws reaches every kind of lookup and keeps nothing. Once fail is cleared, the
// next lookup builds from the configuration as it stands and gives 7001. The previous resolver is
// restored at the end so that later tests get the fixture's stub again.
TEST_F(RCPortTest, AFailedBuildPropagatesAndLeavesNoTableBehind) {
    SetRcp("SERVER_PORT", "7000");
    EXPECT_STREQ(RCPort(), "7000");
    auto failing = std::make_shared<FailingResolver>();
    failing->localName = "node0.lab";
    failing->searchDomain = "lab";
    // Resolver::Set returns the resolver it replaces; it is put back at the end of the test.
    auto previous = KaNuvHttp::Resolver::Set(failing);
    // The change of SERVER_PORT forces the build that meets the failing resolver.
    SetRcp("SERVER_PORT", "7001");
    EXPECT_ANY_THROW(RCPort());
    EXPECT_ANY_THROW(RCPort("far.test"));
    EXPECT_ANY_THROW(RCPortNumber());
    // The next lookup builds the whole table from the configuration.
    failing->fail = false;
    EXPECT_STREQ(RCPort(), "7001");
    EXPECT_EQ(Port("node0.lab"), "7001");
    KaNuvHttp::Resolver::Set(previous);
}

}  // namespace
