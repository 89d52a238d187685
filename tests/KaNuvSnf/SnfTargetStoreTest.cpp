#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include "KaNuvSnf/SnfDataFile.h"
#include "KaNuvSnf/SnfRecordCursor.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxNet/URI_t.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfStatus;
using KaNuvSnf::SnfTargetStore;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;

namespace {

// Marking a target valid answers nothing: whether a sync is due is the store's own to know.
static_assert(std::is_void_v<decltype(std::declval<SnfTargetStore&>().SetValidFlag(1u))>);

// A target record as bytes.
std::string Record(int valid, uint32_t uid, uint32_t usage, const std::string& uri, const std::string& id = "") {
    std::string r;
    KaNuvSnf::PutInt8(r, valid);
    KaNuvSnf::PutUInt32(r, uid);
    KaNuvSnf::PutUInt32(r, usage);
    KaNuvSnf::PutUInt32(r, static_cast<uint32_t>(uri.size()));
    KaNuvSnf::PutUInt32(r, static_cast<uint32_t>(id.size()));
    return r + uri + id;
}

unsigned int Add(SnfTargetStore& t, const char* uri) { return t.AddURI(URI_t(uri), ""); }

// A target store started on `dir` alone.
void Start(SnfTargetStore& t, const std::string& dir) {
    t.Initialize(String_t(dir + "/"));
    t.ReadFile();
}

}  // namespace

// The first target of an empty store: UID 2, marker 5 at offset 0 and a 35-byte record at offset 1
// (usage at record offset 5, URI at 17); a second URI takes the gap, UID 1.
TEST(SnfTargetStoreTest, FirstTargetGetsUidTwoAndThirtyFiveByteRecord) {
    BufferDir dir;
    Stores s(dir.path);
    const std::string uri = "http://h.example/x";
    ASSERT_EQ(uri.size(), 18u);
    EXPECT_EQ(Add(s.targets, uri.c_str()), 2u);
    const std::string expected = Bytes("05 00 00000002 00000001 00000012 00000000") + uri;
    ASSERT_EQ(expected.size(), 36u);
    EXPECT_EQ(ReadFile(dir.File("targets.dat")), expected);
    EXPECT_EQ(Add(s.targets, "http://other.example/"), 1u);
}

TEST(SnfTargetStoreTest, GapRuleGivesLowestGapElseCountPlusTwo) {
    BufferDir dir;
    WriteFile(dir.File("targets.dat"),
              "\x05" + Record(1, 1, 1, "http://a/") + Record(1, 2, 1, "http://b/") + Record(1, 3, 1, "http://c/"));
    {
        SnfTargetStore t;
        Start(t, dir.path);
        EXPECT_EQ(Add(t, "http://d/"), 5u);
    }
    WriteFile(dir.File("targets.dat"), "\x05" + Record(1, 1, 1, "http://a/") + Record(1, 3, 1, "http://c/"));
    SnfTargetStore t;
    Start(t, dir.path);
    EXPECT_EQ(Add(t, "http://d/"), 2u);
}

TEST(SnfTargetStoreTest, KnownUriRaisesUsageAndKeepsTargetId) {
    BufferDir dir;
    Stores s(dir.path);
    EXPECT_EQ(s.targets.AddURI(URI_t("http://a/"), "first"), 2u);
    EXPECT_EQ(s.targets.AddURI(URI_t("http://a/"), "second"), 2u);
    s.targets.Flush();
    const std::string bytes = ReadFile(dir.File("targets.dat"));
    EXPECT_EQ(bytes.substr(1, 9), Bytes("01 00000002 00000002"));
    String_t id;
    EXPECT_TRUE(s.targets.GetTargetID(2, id));
    EXPECT_EQ(id, "first");
}

TEST(SnfTargetStoreTest, ValidFlagWrittenOnlyUpToUsageTwo) {
    BufferDir dir;
    WriteFile(dir.File("targets.dat"), "\x05" + Record(0, 1, 1, "http://a/") + Record(0, 2, 3, "http://b/"));
    SnfTargetStore t;
    Start(t, dir.path);
    EXPECT_EQ(t.Size(), 0u) << "valid byte 0 is not loaded";
    WriteFile(dir.File("targets.dat"), "\x05" + Record(1, 1, 1, "http://a/") + Record(2, 2, 3, "http://b/"));
    SnfTargetStore u;
    Start(u, dir.path);
    EXPECT_EQ(u.Size(), 1u) << "only valid byte 1 loads a target";
}

TEST(SnfTargetStoreTest, DecreaseReleasesAtZero) {
    BufferDir dir;
    Stores s(dir.path);
    Add(s.targets, "http://a/");
    Add(s.targets, "http://a/");
    s.targets.DecreaseNumOfRequests(2);
    EXPECT_EQ(ReadFile(dir.File("targets.dat")).substr(1, 9), Bytes("01 00000002 00000001"));
    s.targets.DecreaseNumOfRequests(2);
    EXPECT_EQ(ReadFile(dir.File("targets.dat")).substr(1, 9), Bytes("00 00000002 00000000"));
    EXPECT_EQ(s.targets.Size(), 0u);
    s.targets.DecreaseNumOfRequests(7);
}

TEST(SnfTargetStoreTest, ChangeUriWithoutMergeAppendsBeforeVoidingOld) {
    BufferDir dir;
    Stores s(dir.path);
    Add(s.targets, "http://a/");
    s.targets.SetValidFlag(2);
    unsigned int oldUid = 9;
    EXPECT_EQ(s.targets.ChangeUri(URI_t("http://a/"), URI_t("http://b/"), "id", true, oldUid), 2u);
    EXPECT_EQ(oldUid, 2u);
    const std::string bytes = ReadFile(dir.File("targets.dat"));
    EXPECT_EQ(bytes, "\x05" + Bytes("00 00000000") + Record(1, 2, 1, "http://a/").substr(5) +
                         Record(1, 2, 1, "http://b/", "id"));
    SnfTargetStore again;
    Start(again, dir.path);
    URI_t uri;
    String_t id;
    ASSERT_TRUE(again.GetURI(2, uri, id));
    EXPECT_EQ(uri.ToString(), "http://b/");
    EXPECT_EQ(id, "id");
}

TEST(SnfTargetStoreTest, ChangeUriMergesIntoStoredTarget) {
    BufferDir dir;
    WriteFile(dir.File("targets.dat"), "\x05" + Record(1, 4, 2, "http://a/") + Record(1, 7, 3, "http://b/"));
    SnfTargetStore t;
    Start(t, dir.path);
    unsigned int oldUid = 0;
    EXPECT_EQ(t.ChangeUri(URI_t("http://a/"), URI_t("http://b/"), "", false, oldUid), 7u);
    EXPECT_EQ(oldUid, 4u);
    EXPECT_EQ(t.GetRequestCount("http://b/"), 5u);
    EXPECT_EQ(t.Size(), 1u);
    EXPECT_EQ(t.ChangeUri(URI_t("http://none/"), URI_t("http://b/"), "", false, oldUid), 0u);
    EXPECT_EQ(oldUid, 0u);
}

TEST(SnfTargetStoreTest, PatternsAndExactText) {
    BufferDir dir;
    WriteFile(dir.File("targets.dat"),
              "\x05" + Record(1, 1, 2, "http://a.example/x") + Record(1, 2, 3, "http://b.example/y"));
    SnfTargetStore t;
    Start(t, dir.path);
    EXPECT_EQ(t.GetRequestCount("http://*.example/*"), 5u);
    EXPECT_TRUE(t.IsTargetInBuffer("http://a.example/x"));
    EXPECT_FALSE(t.IsTargetInBuffer("http://*.example/x"));
    URI_t uri;
    EXPECT_TRUE(t.GetURI(String_t("http://b*"), uri));
    EXPECT_EQ(uri.ToString(), "http://b.example/y");
    EXPECT_EQ(t.GetUriID(URI_t("http://b.example/y")), 2u);
}

// Requests 3 and 8 use the target; 8 has a second target pending: the cancel finishes 3 only.
TEST(SnfTargetStoreTest, CancelFinishesRequestsWithoutOtherPendingTargets) {
    BufferDir dir;
    Stores s(dir.path);
    const unsigned int a = AddRequest(s, {"http://a/"});
    const unsigned int b = AddRequest(s, {"http://a/", "http://b/"});
    EXPECT_EQ(Values(s.targets.Cancel("http://a/", &s.requests)), (std::vector<unsigned int>{a}));
    EXPECT_EQ(s.requests.GetSnfStatus(a, 2), SnfStatus::SNF_CANCELED);
    EXPECT_EQ(s.requests.GetSnfStatus(b, 2), SnfStatus::SNF_CANCELED);
    EXPECT_EQ(s.targets.GetUriID(URI_t("http://a/")), 0u);
    // UID 2 stays named by request b: a new target must not take it.
    EXPECT_NE(Add(s.targets, "http://c/"), 2u);
}

// After a read every count is the number of loaded request targets naming the target; a target no
// request names is released.
TEST(SnfTargetStoreTest, UsageIsRecountedFromLoadedRequests) {
    BufferDir dir;
    {
        Stores s(dir.path);
        AddRequest(s, {"http://a/"});
        AddRequest(s, {"http://a/"}, "b", false);  // never completed: its count must not stay
        AddRequest(s, {"http://b/"}, "b", false);
    }
    Stores s(dir.path);
    EXPECT_EQ(s.targets.GetRequestCount("http://a/"), 1u);
    EXPECT_EQ(s.targets.GetUriID(URI_t("http://b/")), 0u);
    const unsigned int rid = Rids(s.requests).at(0);
    s.requests.DeliveryDone(rid, &s.targets, true);
    EXPECT_EQ(s.targets.Size(), 0u);
}

TEST(SnfTargetStoreTest, XmlDumpMasksPasswords) {
    BufferDir dir;
    Stores s(dir.path);
    s.targets.AddURI(URI_t("http://user:secret@h.example/p"), "");
    KaPaxIo::CharArrayOutputStream_t out;
    s.targets.WriteXmlFile(out);
    const std::string xml = out.ToCharArray().ToStdString();
    EXPECT_NE(xml.find("<URI uid=\"2\" uri=\"http://user:***@h.example/p\" targetID=\"\" usage=\"1\"/>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("secret"), std::string::npos);
    EXPECT_NE(ReadFile(dir.File("targets.dat")).find("secret"), std::string::npos) << "the file keeps the URI";
}

TEST(SnfTargetStoreTest, RewriteWritesValidRecordsInUidOrder) {
    BufferDir dir;
    Stores s(dir.path);
    Add(s.targets, "http://a/");
    Add(s.targets, "http://b/");
    s.targets.WriteFile();
    EXPECT_EQ(ReadFile(dir.File("targets.dat")), "\x05" + Record(1, 1, 1, "http://b/") + Record(1, 2, 1, "http://a/"));
    s.targets.DecreaseNumOfRequests(2);
    EXPECT_EQ(ReadFile(dir.File("targets.dat")).substr(1 + 26, 9), Bytes("00 00000002 00000000"));
}
