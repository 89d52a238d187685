#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>
#include <vector>
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/SnfDataFile.h"
#include "KaNuvSnf/SnfRecordCursor.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/FaultFileSystem.h"
#include "support/ForwardingFileSystem.h"
#include "support/HeapInUse.h"
#include "support/MessageNumber.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfRequestStore;
using KaNuvSnf::SnfStatus;
using KaPaxStr::String_t;

namespace {

SnfRequestStore::RequestData TwoTargets() {
    SnfRequestStore::RequestData d;
    d.prio = 7;
    d.timeout = 0;
    d.timestamp = 0x01020304;
    d.keep = false;
    d.method = KaNuvHttp::HttpMethod("PUT");
    for (unsigned int uid : {3u, 4u}) {
        SnfRequestStore::TargetEntry t;
        t.uid = uid;
        t.status = SnfStatus::SNF_PENDING;
        d.targets.push_back(t);
    }
    return d;
}

// A request record as bytes: valid, rid, prio, timeout, timestamp, keep, targets, path, method.
// The path is by default the one the store gives the RID: a path of that shape naming another RID
// marks a damaged record.
std::string Record(int valid, uint32_t rid, const std::vector<std::pair<uint32_t, int32_t>>& targets,
                   std::string path = "\1", const std::string& method = "PUT") {
    if (path == "\1") {
        char name[32];
        std::snprintf(name, sizeof name, "snfd1/snf%X", rid);
        path = name;
    }
    std::string r;
    KaNuvSnf::PutInt8(r, valid);
    KaNuvSnf::PutUInt32(r, rid);
    KaNuvSnf::PutInt32(r, 0);
    KaNuvSnf::PutInt32(r, 0);
    KaNuvSnf::PutInt32(r, 1700000000);
    KaNuvSnf::PutInt8(r, 0);
    KaNuvSnf::PutUInt32(r, static_cast<uint32_t>(targets.size()));
    KaNuvSnf::PutUInt32(r, static_cast<uint32_t>(path.size()));
    KaNuvSnf::PutUInt32(r, static_cast<uint32_t>(method.size()));
    for (const auto& [uid, state] : targets) {
        KaNuvSnf::PutUInt32(r, uid);
        KaNuvSnf::PutInt32(r, state);
    }
    return r + path + method;
}

// Records the application log's lines while it lives.
class LogCapture {
public:
    LogCapture() {
        KaPaxLog::GetApplicationLog().SetSink([this](const String_t& line) { lines.push_back(line.Std()); });
    }
    ~LogCapture() { KaPaxLog::GetApplicationLog().SetSink(nullptr); }
    bool Holds(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

}  // namespace

// The first request of an empty store: marker 5 at offset 0, the 59-byte record at offset 1 with
// its pairs at 30 and 38, path at 46 and method at 56; the valid mark writes 1 at offset 1.
TEST(SnfRequestStoreTest, FirstRequestWritesMarkerAndFiftyNineByteRecord) {
    BufferDir dir;
    Stores s(dir.path);
    SnfRequestStore::RequestData d = TwoTargets();
    String_t full;
    String_t relative;
    EXPECT_EQ(s.requests.AddRequest(d, full, relative), 1u);
    EXPECT_EQ(relative, "snfd1/snf1");
    EXPECT_EQ(full.Std(), dir.path + "/snfd1/snf1");
    const std::string expected = Bytes(
                                     "05"
                                     "00 00000001 00000007 00000000 01020304 00 00000002 0000000a 00000003"
                                     "00000003 00000001 00000004 00000001") +
                                 "snfd1/snf1PUT";
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(ReadFile(dir.File("requests.dat")), expected);
    SnfRequestStore::RequestData stored;
    ASSERT_TRUE(s.requests.GetRequestData(1, stored));
    EXPECT_EQ(stored.offset, 1u);
    EXPECT_EQ(stored.valid, 0);
    EXPECT_EQ(stored.targets[0].offset, 31u);
    EXPECT_EQ(stored.targets[1].offset, 39u);

    s.requests.SetValidFlag(1, &s.targets);
    std::string valid = expected;
    valid[1] = 1;
    EXPECT_EQ(ReadFile(dir.File("requests.dat")), valid);
}

TEST(SnfRequestStoreTest, StateWritesLandInTheirPairs) {
    BufferDir dir;
    Stores s(dir.path);
    SnfRequestStore::RequestData d = TwoTargets();
    String_t full, relative;
    const unsigned int rid = s.requests.AddRequest(d, full, relative);
    bool done = true;
    s.requests.UpdateStatus(rid, 4, SnfStatus::SNF_DELIVERED, done);
    EXPECT_FALSE(done);
    s.requests.Flush(false);
    std::string bytes = ReadFile(dir.File("requests.dat"));
    EXPECT_EQ(bytes.substr(1 + 42, 4), Bytes("00000000"));
    EXPECT_EQ(bytes.substr(1 + 34, 4), Bytes("00000001"));
    s.requests.UpdateStatus(rid, 3, SnfStatus::SNF_REJECTED, done);
    EXPECT_TRUE(done);
    // A report for a request the store no longer holds finishes nothing.
    bool unknownDone = true;
    s.requests.UpdateStatus(999, 3, SnfStatus::SNF_REJECTED, unknownDone);
    EXPECT_FALSE(unknownDone);
    EXPECT_EQ(s.requests.GetSnfStatus(rid, 3), SnfStatus::SNF_REJECTED);
    EXPECT_EQ(s.requests.GetSnfStatus(rid, 9), SnfStatus::SNF_UNKNOWN);
    EXPECT_EQ(s.requests.GetSnfStatus(999, 3), SnfStatus::SNF_UNKNOWN);
}

TEST(SnfRequestStoreTest, ReadRaisesNextRidAboveValidRecordsOnly) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 3, {{2, 1}}) + Record(1, 7, {{2, 1}}, "snfd1/snf7") +
                                            Record(0, 9, {{2, 1}}, "snfd1/snf9"));
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{3, 7}));
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 8u);
}

TEST(SnfRequestStoreTest, MarkerSevenReadsAsConsistent) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x07" + Record(1, 4, {{2, 1}}));
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{4}));
}

TEST(SnfRequestStoreTest, RecordWithoutTargetsIsSkippedButRaisesNextRid) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 12, {}) + Record(1, 4, {{2, 1}}));
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{4}));
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 13u);
}

TEST(SnfRequestStoreTest, LaterInvalidRecordRemovesEarlierValidOne) {
    BufferDir dir;
    std::filesystem::create_directory(dir.File("snfd1"));
    WriteFile(dir.File("snfd1/snf5"), "old body");
    const std::string first = Record(1, 5, {{2, 1}}, "snfd1/snf5");
    WriteFile(dir.File("requests.dat"), "\x05" + first + Record(0, 5, {{2, 1}}, "snfd1/snf5") + Record(1, 6, {{2, 1}}));
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{6}));
    EXPECT_FALSE(std::filesystem::exists(dir.File("snfd1/snf5")));
    EXPECT_EQ(ReadFile(dir.File("requests.dat"))[1], 0) << "the earlier record is invalidated in place";
}

// After the wrap 0xFFFFFFFF is handed out once, after a pause, then 1; an ID still buffered is
// passed over instead of replacing that request.
TEST(SnfRequestStoreTest, RidWrapPausesOnceAndSkipsIdsInUse) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 1, {{2, 1}}) + Record(1, 0xFFFFFFFEu, {{2, 1}}));
    Stores s(dir.path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 0xFFFFFFFFu);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(SnfRequestStore::RidWrapPauseMs - 50));
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 2u) << "RID 1 is still buffered";
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{1, 2, 0xFFFFFFFEu, 0xFFFFFFFFu}));
}

TEST(SnfRequestStoreTest, HighestRidLeavesNextRidAtOne) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 0xFFFFFFFFu, {{2, 1}}));
    Stores s(dir.path);
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 1u);
}

TEST(SnfRequestStoreTest, EmptyOrMissingFileStartsEmptyAndFirstAppendWritesMarker) {
    BufferDir dir;
    {
        Stores s(dir.path);
        EXPECT_EQ(s.requests.Size(), 0u);
        EXPECT_EQ(std::filesystem::file_size(dir.File("requests.dat")), 0u);
        AddRequest(s, {"http://a.example/"});
    }
    EXPECT_EQ(ReadFile(dir.File("requests.dat"))[0], 5);
}

// Marker 0 beside a consistent "~": the copy is read and takes the data file's name by one rename.
TEST(SnfRequestStoreTest, UnfinishedRewriteFallsBackToBackupCopy) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), std::string(1, '\0') + Record(1, 8, {{2, 1}}));
    WriteFile(dir.File("requests.dat~"), "\x05" + Record(1, 4, {{2, 1}}));
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{4}));
    EXPECT_FALSE(std::filesystem::exists(dir.File("requests.dat~")));
    EXPECT_EQ(ReadFile(dir.File("requests.dat"))[0], 5);
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 5u);
}

// A data file deleted (or left empty) beside a consistent "~": the copy's requests come back.
TEST(SnfRequestStoreTest, MissingDataFileIsRestoredFromBackupCopy) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat~"), "\x05" + Record(1, 4, {{2, 1}}));
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{4}));
}

// Both markers 0: both files are moved aside under "corrupt" names, logged, and the store works.
TEST(SnfRequestStoreTest, UnreadablePairIsMovedAsideAndStoreStartsEmpty) {
    BufferDir dir;
    LogCapture log;
    const std::string broken = std::string(1, '\0') + Record(1, 8, {{2, 1}});
    WriteFile(dir.File("requests.dat"), broken);
    WriteFile(dir.File("requests.dat~"), std::string(1, '\0'));
    Stores s(dir.path);
    EXPECT_EQ(s.requests.Size(), 0u);
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        const std::string name = e.path().filename().string();
        if (name.find(".corrupt-") == std::string::npos) continue;
        ++aside;
        if (name.rfind("requests.dat.corrupt-", 0) == 0) {
            EXPECT_EQ(ReadFile(e.path().string()), broken);
        }
    }
    EXPECT_EQ(aside, 2);
    EXPECT_TRUE(log.Holds("requests.dat")) << "message 999 names the file";
    EXPECT_EQ(AddRequest(s, {"http://a.example/"}), 1u);
    EXPECT_EQ(s.requests.Size(), 1u);
}

// A data file of an unfinished rewrite without a backup copy: the ERROR names the copy it was moved
// to, which exists, and no copy of a backup that was never there.
TEST(SnfRequestStoreTest, FileMovedAsideWithoutBackupCopyNamesOnlyTheCopyMade) {
    for (const bool withBackup : {false, true}) {
        SCOPED_TRACE(withBackup ? "with a backup copy of marker 0" : "without a backup copy");
        BufferDir dir;
        LogCapture log;
        WriteFile(dir.File("requests.dat"), std::string(1, '\0') + Record(1, 8, {{2, 1}}));
        if (withBackup) WriteFile(dir.File("requests.dat~"), std::string(1, '\0'));
        Stores s(dir.path);
        std::vector<std::string> copies;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            if (e.path().filename().string().find(".corrupt-") != std::string::npos)
                copies.push_back(e.path().string());
        ASSERT_EQ(copies.size(), withBackup ? 2u : 1u);
        std::string line;
        for (const auto& l : log.lines)
            if (l.find("nuv-999") != std::string::npos && l.find("moved aside") != std::string::npos) line = l;
        ASSERT_FALSE(line.empty());
        for (const std::string& copy : copies) EXPECT_NE(line.find(copy), std::string::npos) << line;
        // Every path named ".corrupt-" in the line is one of the copies made.
        size_t named = 0;
        for (size_t at = line.find(dir.path + "/"); at != std::string::npos; at = line.find(dir.path + "/", at + 1)) {
            const std::string path = line.substr(at, line.find_first_of(" ,;", at) - at);
            if (path.find(".corrupt-") == std::string::npos) continue;
            ++named;
            EXPECT_TRUE(std::filesystem::exists(path)) << path << " named in: " << line;
        }
        EXPECT_EQ(named, copies.size()) << line;
    }
}

TEST(SnfRequestStoreTest, RewriteKeepsRecordsInRidOrderAndOldGenerationAsBackup) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 9, {{2, 1}}, "snfd1/snf9") + Record(0, 4, {{2, 1}}) +
                                            Record(1, 2, {{2, 1}}, "snfd1/snf2"));
    const std::string before = ReadFile(dir.File("requests.dat"));
    Stores s(dir.path);
    s.requests.WriteFile();
    EXPECT_EQ(ReadFile(dir.File("requests.dat")),
              "\x05" + Record(1, 2, {{2, 1}}, "snfd1/snf2") + Record(1, 9, {{2, 1}}, "snfd1/snf9"));
    EXPECT_EQ(ReadFile(dir.File("requests.dat~")), before);
    EXPECT_EQ(s.requests.GetFileSize(), std::filesystem::file_size(dir.File("requests.dat")) + before.size());
    // The records answer at their new places.
    bool done = false;
    s.requests.UpdateStatus(9, 2, SnfStatus::SNF_DELIVERED, done);
    s.requests.Flush(false);
    const std::string after = ReadFile(dir.File("requests.dat"));
    EXPECT_EQ(after.substr(after.size() - 10 - 3 - 4, 4), Bytes("00000000"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("requests.dat.new")));
}

TEST(SnfRequestStoreTest, RewriteOfEmptyTableLeavesOneByte) {
    BufferDir dir;
    Stores s(dir.path);
    s.requests.WriteFile();
    EXPECT_EQ(ReadFile(dir.File("requests.dat")), "\x05");
}

namespace {

// Fails every link(2) and rename(2) while set.
class NoLinkFileSystem : public KaNuvTest::ForwardingFileSystem {
public:
    int Rename(const char*, const char*) override {
        errno = EIO;
        return -1;
    }
    int Link(const char*, const char*) override {
        errno = EIO;
        return -1;
    }
};

}  // namespace

// A rewrite that cannot put its new generation in place logs 171, keeps the old file and offsets.
TEST(SnfRequestStoreTest, FailedRewriteKeepsPreviousGeneration) {
    BufferDir dir;
    Stores s(dir.path);
    const unsigned int first = AddRequest(s, {"http://a.example/"});
    const unsigned int second = AddRequest(s, {"http://b.example/"});
    s.requests.DeliveryDone(first, &s.targets, true);
    const std::string before = ReadFile(dir.File("requests.dat"));
    LogCapture log;
    {
        NoLinkFileSystem fs;
        KaNuvTest::CurrentFileSystem current(fs);
        s.requests.WriteFile();
    }
    EXPECT_TRUE(log.Holds("requests.dat~")) << "message 171 names the backup copy";
    EXPECT_EQ(ReadFile(dir.File("requests.dat")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("requests.dat.new")));
    bool done = false;
    const unsigned int uid = s.targets.GetUriID(KaPaxNet::URI_t("http://b.example/"));
    s.requests.UpdateStatus(second, uid, SnfStatus::SNF_DELIVERED, done);
    s.requests.Flush(false);
    Stores again(dir.path + "/");
    EXPECT_EQ(again.requests.GetSnfStatus(second, uid), SnfStatus::SNF_DELIVERED) << "old offsets kept";
}

TEST(SnfRequestStoreTest, ChangeUriIdsMovesOrCancelsTargets) {
    BufferDir dir;
    Stores s(dir.path, false);
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 1, {{3, 1}, {4, 1}}) + Record(1, 2, {{3, 1}, {5, 1}}) +
                                            Record(1, 3, {{4, 1}, {6, 1}}));
    s.requests.ReadFile(nullptr, nullptr);
    EXPECT_TRUE(Values(s.requests.ChangeURIIDs(3, 5)).empty());
    s.requests.Flush(false);
    SnfRequestStore::RequestData d;
    s.requests.GetRequestData(1, d);
    EXPECT_EQ(d.targets[0].uid, 5u);
    s.requests.GetRequestData(2, d);
    EXPECT_EQ(d.targets[0].uid, 3u);
    EXPECT_EQ(d.targets[0].status, SnfStatus::SNF_CANCELED);
    Stores again(dir.path, false);
    again.requests.ReadFile(nullptr, nullptr);
    again.requests.GetRequestData(1, d);
    EXPECT_EQ(d.targets[0].uid, 5u);
    again.requests.GetRequestData(3, d);
    EXPECT_EQ(d.targets[0].uid, 4u);
}

TEST(SnfRequestStoreTest, CancelRequestsListsFinishedOnes) {
    BufferDir dir;
    Stores s(dir.path, false);
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 3, {{2, 1}}) + Record(1, 8, {{2, 1}, {4, 1}}));
    s.requests.ReadFile(nullptr, nullptr);
    EXPECT_EQ(Values(s.requests.CancelRequests(2, SnfStatus::SNF_CANCELED)), (std::vector<unsigned int>{3}));
    EXPECT_EQ(s.requests.GetSnfStatus(8, 2), SnfStatus::SNF_CANCELED);
    EXPECT_FALSE(s.requests.IsDeliveryDone(8));
    EXPECT_TRUE(s.requests.IsDeliveryDone(3));
    EXPECT_TRUE(s.requests.IsDeliveryDone(77));
}

// The request's end reaches the file before its body goes; a kept request keeps its record.
TEST(SnfRequestStoreTest, DeliveryDoneInvalidatesRecordThenDeletesBody) {
    BufferDir dir;
    Stores s(dir.path);
    const unsigned int plain = AddRequest(s, {"http://a.example/"});
    const unsigned int kept = AddRequest(s, {"http://a.example/"}, "b", true, 0, true);
    SnfRequestStore::RequestData d;
    s.requests.GetRequestData(plain, d);
    s.requests.DeliveryDone(plain, &s.targets, false);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/" + d.file.Std()));
    EXPECT_EQ(ReadFile(dir.File("requests.dat"))[d.offset], 0);
    s.requests.DeliveryDone(kept, &s.targets, false);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{kept}));
    Stores again(dir.path);
    EXPECT_EQ(Rids(again.requests), (std::vector<unsigned int>{kept}));
}

TEST(SnfRequestStoreTest, DeleteRequestHonouringKeepStatus) {
    BufferDir dir;
    Stores s(dir.path);
    const unsigned int plain = AddRequest(s, {"http://a.example/"});
    const unsigned int kept = AddRequest(s, {"http://a.example/", "http://b.example/"}, "b", true, 0, true);
    // Without keep-status the request leaves the store (it would otherwise stay valid and pending
    // without its body).
    s.requests.DeleteRequest(plain, &s.targets, true, SnfStatus::SNF_REMOVED_BY_LIMIT);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{kept}));
    bool done = false;
    const unsigned int a = s.targets.GetUriID(KaPaxNet::URI_t("http://a.example/"));
    const unsigned int b = s.targets.GetUriID(KaPaxNet::URI_t("http://b.example/"));
    s.requests.UpdateStatus(kept, a, SnfStatus::SNF_DELIVERED, done);
    s.requests.DeleteRequest(kept, &s.targets, true, SnfStatus::SNF_REMOVED_BY_LIMIT);
    Stores again(dir.path);
    EXPECT_EQ(Rids(again.requests), (std::vector<unsigned int>{kept}));
    EXPECT_EQ(again.requests.GetSnfStatus(kept, a), SnfStatus::SNF_DELIVERED) << "a delivered target keeps 0";
    EXPECT_EQ(again.requests.GetSnfStatus(kept, b), SnfStatus::SNF_REMOVED_BY_LIMIT);
    again.requests.DeleteRequest(kept, &again.targets, false, SnfStatus::SNF_CANCELED);
    EXPECT_TRUE(Rids(again.requests).empty());
}

// Every state other than 1 and 8 is final: late reports, cancels and merges leave it, and only the
// call that ends a request's last pending target reports it finished.
TEST(SnfRequestStoreTest, FinalStatesStayFinal) {
    BufferDir dir;
    Stores s(dir.path, false);
    WriteFile(dir.File("requests.dat"), "\x05" + Record(1, 1, {{2, 0}, {3, 1}}) + Record(1, 2, {{2, 6}, {4, 8}}) +
                                            Record(1, 3, {{3, 0}, {4, 1}}));
    s.requests.ReadFile(nullptr, nullptr);
    bool done = true;
    s.requests.UpdateStatus(1, 2, SnfStatus::SNF_CANCELED, done);
    EXPECT_FALSE(done);
    EXPECT_EQ(s.requests.GetSnfStatus(1, 2), SnfStatus::SNF_DELIVERED);
    s.requests.UpdateStatus(1, 3, SnfStatus::SNF_REJECTED, done);
    EXPECT_TRUE(done);
    s.requests.UpdateStatus(1, 3, SnfStatus::SNF_DELIVERED, done);
    EXPECT_FALSE(done) << "a second report finishes nothing";
    EXPECT_EQ(s.requests.GetSnfStatus(1, 3), SnfStatus::SNF_REJECTED);
    // Request 1 has nothing pending left: a cancel of its target does not list it again.
    EXPECT_EQ(Values(s.requests.CancelRequests(2, SnfStatus::SNF_CANCELED)), std::vector<unsigned int>{});
    EXPECT_EQ(s.requests.GetSnfStatus(2, 2), SnfStatus::SNF_REMOVED_BY_LIMIT);
    // A merge of 3 into 4 cancels only a pending target; a delivered one keeps its state.
    EXPECT_EQ(Values(s.requests.ChangeURIIDs(3, 4)), std::vector<unsigned int>{});
    EXPECT_EQ(s.requests.GetSnfStatus(3, 3), SnfStatus::SNF_DELIVERED);
    s.requests.SetTargetStatus(2, SnfStatus::SNF_REMOVED_BY_LIMIT);
    EXPECT_EQ(s.requests.GetSnfStatus(2, 4), SnfStatus::SNF_REMOVED_BY_LIMIT) << "8 counts as pending";
    Stores again(dir.path);
    EXPECT_EQ(again.requests.GetSnfStatus(1, 2), SnfStatus::SNF_DELIVERED);
    EXPECT_EQ(again.requests.GetSnfStatus(1, 4), SnfStatus::SNF_REJECTED) << "moved to the new UID with its state";
    EXPECT_EQ(again.requests.GetSnfStatus(3, 3), SnfStatus::SNF_DELIVERED);
}

TEST(SnfRequestStoreTest, ClearAnswersCountOnlyForMinusOne) {
    BufferDir dir;
    Stores s(dir.path);
    for (int i = 0; i < 3; ++i) AddRequest(s, {"http://a.example/"});
    EXPECT_EQ(s.requests.Clear(0), 0xFFFFFFFFu);
    EXPECT_EQ(s.requests.Size(), 3u);
    EXPECT_EQ(s.requests.GetCurrentBufferSize(), 12u);
    EXPECT_EQ(s.requests.Clear(-1), 3u);
    EXPECT_EQ(s.requests.Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("snfd1/snf1")));
}

// The last of ten requests damaged in its method (its body gone): the copy of the damaged file
// keeps its record "RID 10, snfd1/snfA", so the next request takes 11, not 10. A damaged record
// whose body path names another RID than its own says nothing of its ID and raises nothing.
TEST(SnfRequestStoreTest, DamagedRecordInTheKeptCopyThatNamesItsOwnRidIsNotReused) {
    for (const bool ownRid : {true, false}) {
        SCOPED_TRACE(ownRid ? "path names the record's RID" : "RID damaged");
        BufferDir dir;
        {
            auto stores = KaNuvSnf::SnfBufferStores::Open(String_t(dir.path));
            for (unsigned int rid = 1; rid <= 10; ++rid) ASSERT_EQ(AddRequestTo(*stores), rid);
        }
        std::filesystem::remove(dir.File("snfd1/snfA"));
        std::string bytes = ReadFile(dir.File("requests.dat"));
        const size_t last = bytes.size() - (SnfRequestStore::RecordHeaderBytes + SnfRequestStore::TargetPairBytes +
                                            std::string("snfd1/snfA").size() + std::string("PUT").size());
        ASSERT_EQ(bytes.substr(bytes.size() - 13), "snfd1/snfAPUT");
        ASSERT_EQ(bytes.substr(last + 1, 4), std::string("\0\0\0\x0A", 4));
        bytes[bytes.size() - 2] = '\x01';       // "P\x01T" is no method
        if (!ownRid) bytes[last + 1] = '\x70';  // RID 0x7000000A, its path still "snfA"
        WriteFile(dir.File("requests.dat"), bytes);
        auto stores = KaNuvSnf::SnfBufferStores::Open(String_t(dir.path));
        EXPECT_EQ(Rids(stores->Requests()), (std::vector<unsigned int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(AddRequestTo(*stores), ownRid ? 11u : 10u);
    }
}

// The store is made by its facade, and its status views ask that facade for the targets' texts: a
// target no longer known (canceled by pattern) has an empty text, never another's. A store without
// a facade leaves every text empty.
TEST(SnfRequestStoreTest, StatusViewAsksTheOwningFacadeForTargetTexts) {
    static_assert(std::is_constructible_v<SnfRequestStore, KaNuvSnf::SnfStore*>);
    static_assert(!std::is_constructible_v<SnfRequestStore, KaNuvSnf::SnfTargetStore*>);
    BufferDir dir;
    KaNuvSnf::SnfStore store(StoreConfig(dir.path));
    auto stores = KaNuvSnf::SnfBufferStores::Open(store.GetBufferPath());
    SnfRequestStore& requests = stores->Requests();
    EXPECT_EQ(requests.GetStore(), &store);
    const unsigned int rid = Buffer(store, {"http://a.example/", "http://b.example/"});
    EXPECT_EQ(store.Cancel(String_t("http://a.example/")), 0);
    bool done = false;
    requests.UpdateStatus(rid, Uid(store, "http://b.example/"), SnfStatus::SNF_TIMED_OUT, done);
    int timedOut = 0;
    const auto view = requests.GetTargetStates(rid, timedOut);
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[0].target.GetLength(), 0);
    EXPECT_EQ(String_t(view[1].target), "http://b.example/");
    EXPECT_EQ(timedOut, 1);
    EXPECT_TRUE(requests.GetTargetStates(999, timedOut).empty());

    BufferDir alone;
    Stores s(alone.path);
    const unsigned int own = AddRequest(s, {"http://a.example/"});
    const auto withoutFacade = s.requests.GetTargetStates(own, timedOut);
    ASSERT_EQ(withoutFacade.size(), 1u);
    EXPECT_EQ(withoutFacade[0].target.GetLength(), 0);
}

// Two facades share the stores of one directory: when the one that opened them goes, the status
// views ask the other (the address sanitizer build sees any use of the one gone), and none once
// both have gone.
TEST(SnfRequestStoreTest, StatusViewsTurnToAFacadeStillSharingTheStores) {
    BufferDir dir;
    auto first = std::make_unique<KaNuvSnf::SnfStore>(StoreConfig(dir.path));
    auto stores = KaNuvSnf::SnfBufferStores::Open(first->GetBufferPath());
    const unsigned int rid = Buffer(*first, {"http://a.example/"});
    {
        KaNuvSnf::SnfStore second(StoreConfig(dir.path));
        EXPECT_EQ(stores->Requests().GetStore(), first.get());
        first.reset();
        EXPECT_EQ(stores->Requests().GetStore(), &second);
        const KaNuvSnf::RequestStatus status = second.GetRequestStatus(rid);
        ASSERT_EQ(status.GetTargetCount(), 1);
        int timedOut = 0;
        const auto view = stores->Requests().GetTargetStates(rid, timedOut);
        ASSERT_EQ(view.size(), 1u);
        EXPECT_EQ(String_t(view[0].target), "http://a.example/");
    }
    EXPECT_EQ(stores->Requests().GetStore(), nullptr);
    int timedOut = 0;
    const auto view = stores->Requests().GetTargetStates(rid, timedOut);
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].target.GetLength(), 0);
}

TEST(SnfRequestStoreTest, XmlDumpListsRequestsAndTargets) {
    BufferDir dir;
    Stores s(dir.path);
    AddRequest(s, {"http://a.example/"});
    KaPaxIo::CharArrayOutputStream_t out;
    s.requests.WriteXmlFile(out);
    const std::string xml = out.ToCharArray().ToStdString();
    EXPECT_NE(xml.find("<requests>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("rid=\"1\" prio=\"0\" timeout=\"0\" timestamp=\"1700000000\" keep=\"0\" file=\"snfd1/snf1\" "
                       "method=\"PUT\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<target id=\"2\" status=\"1\"/>"), std::string::npos) << xml;
}

// An append that would take the file past 2 GiB throws EFBIG and writes nothing. (The file is a
// sparse one of that length: a start would take its bytes for damage, so the data file is used as
// the store uses it once read.)
TEST(SnfRequestStoreTest, AppendPastTwoGibibytesFails) {
    BufferDir dir;
    WriteFile(dir.File("requests.dat"), "\x05");
    std::filesystem::resize_file(dir.File("requests.dat"), KaNuvSnf::SnfDataFile::MaxDataFileBytes - 40);
    const auto size = std::filesystem::file_size(dir.File("requests.dat"));
    KaNuvSnf::SnfDataFile file("requests.dat", "SnfRequestStore");
    file.Initialize(KaPaxStr::String_t(dir.path + "/"));
    file.Recover();
    try {
        file.Append(Record(1, 7, {{1, 1}}, "snfd1/snf7", "POST"), "SnfRequestStore::AddRequest()");
        FAIL() << "no exception";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 157);
    }
    file.CloseQuietly();
    EXPECT_EQ(std::filesystem::file_size(dir.File("requests.dat")), size);
}

// "requests.dat" cut at every offset of its last record: a start keeps every whole record and cuts
// the rest, ten new requests follow, and the next start finds the whole records and the ten.
TEST(SnfRequestStoreTest, FileCutInsideLastRecordKeepsWholeRecords) {
    BufferDir source;
    uint64_t lastStart = 0;
    {
        Stores s(source.path);
        AddRequest(s, {"http://a.example/", "http://b.example/"});
        AddRequest(s, {"http://b.example/"});
        const unsigned int last = AddRequest(s, {"http://a.example/"});
        SnfRequestStore::RequestData d;
        s.requests.GetRequestData(last, d);
        lastStart = d.offset;
    }
    const std::string requests = ReadFile(source.File("requests.dat"));
    const std::string targets = ReadFile(source.File("targets.dat"));
    for (size_t cut = lastStart; cut < requests.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        BufferDir dir;
        std::filesystem::copy(source.path, dir.path, std::filesystem::copy_options::recursive);
        WriteFile(dir.File("requests.dat"), requests.substr(0, cut));
        WriteFile(dir.File("targets.dat"), targets);
        {
            Stores s(dir.path);
            ASSERT_EQ(Rids(s.requests), (std::vector<unsigned int>{1, 2}));
            EXPECT_EQ(std::filesystem::file_size(dir.File("requests.dat")), lastStart);
            for (int i = 0; i < 10; ++i) AddRequest(s, {"http://c.example/"});
        }
        Stores s(dir.path);
        // The cut record's body file is still there (no clean-up runs here): its ID is passed over.
        EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
        EXPECT_EQ(s.targets.GetRequestCount("http://c.example/"), 10u);
        EXPECT_EQ(s.targets.GetRequestCount("http://a.example/"), 1u);
    }
}

// Random bytes, lengths past the end and huge counts: the stores open, load what is whole, and the
// reader allocates nothing a length claims beyond the file (a claim of gigabytes would abort here).
TEST(SnfRequestStoreTest, RandomAndLyingFilesOpenWithoutHarm) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        BufferDir dir;
        std::string requests = "\x05";
        std::string targets = "\x05";
        const int records = static_cast<int>(random() % 6);
        for (int i = 0; i < records; ++i) {
            std::string r = Record(static_cast<int>(random() % 3), random() % 8,
                                   {{random() % 4, static_cast<int32_t>(random() % 14) - 1}});
            std::string t;
            KaNuvSnf::PutInt8(t, static_cast<int>(random() % 3));
            KaNuvSnf::PutUInt32(t, random() % 4);
            KaNuvSnf::PutUInt32(t, random() % 4);
            const std::string uri = "http://h" + std::to_string(random() % 3) + "/";
            KaNuvSnf::PutUInt32(t, static_cast<uint32_t>(uri.size()));
            KaNuvSnf::PutUInt32(t, 0);
            t += uri;
            switch (random() % 5) {
                case 0:  // a count or length far past the end
                    r.replace(18 + 4 * (random() % 3), 4, Bytes("7fffffff"));
                    t.replace(9 + 4 * (random() % 2), 4, Bytes("fffffff0"));
                    break;
                case 1:  // random bytes over the record
                    for (char& c : r) c = static_cast<char>(random() % 7 == 0 ? random() : c);
                    for (char& c : t) c = static_cast<char>(random() % 7 == 0 ? random() : c);
                    break;
                default: break;
            }
            requests += r;
            targets += t;
        }
        if (random() % 4 == 0) requests.resize(random() % (requests.size() + 1));
        if (random() % 4 == 0) targets.resize(random() % (targets.size() + 1));
        WriteFile(dir.File("requests.dat"), requests);
        WriteFile(dir.File("targets.dat"), targets);
        const size_t heapBefore = KaNuvTest::HeapInUse();
        std::vector<unsigned int> loaded;
        {
            Stores s(dir.path);
            EXPECT_LT(KaNuvTest::HeapInUse(), heapBefore + 1024 * 1024);
            loaded = Rids(s.requests);
            loaded.push_back(AddRequest(s, {"http://new.example/"}));
        }
        Stores s(dir.path);
        std::sort(loaded.begin(), loaded.end());
        EXPECT_EQ(Rids(s.requests), loaded);
    }
}

namespace {

// Once armed, the next write to "requests.dat" reaches the file only half, and the write after it
// fails as a full disk does.
class HalfWriteFileSystem : public KaNuvTest::ForwardingFileSystem {
public:
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = next_.Open(path, flags, mode);
        if (fd >= 0 && std::string(path).ends_with("/requests.dat")) dataFd_ = fd;
        return fd;
    }
    ssize_t Write(int fd, const void* data, size_t length) override {
        if (fd == dataFd_ && armed_ == 1 && length > 1) {
            armed_ = 2;
            return next_.Write(fd, data, length / 2);
        }
        if (fd == dataFd_ && armed_ == 2) {
            armed_ = 0;
            errno = ENOSPC;
            return -1;
        }
        return next_.Write(fd, data, length);
    }
    void Arm() { armed_ = 1; }

private:
    int dataFd_ = -1;
    int armed_ = 0;
};

}  // namespace

// A record that reached the file only in part is cut back: the store goes on, and the next start
// reads the records before and after it.
TEST(SnfRequestStoreTest, FailedAppendIsCutBack) {
    BufferDir dir;
    HalfWriteFileSystem fs;
    KaNuvTest::CurrentFileSystem current(fs);
    unsigned int first = 0;
    unsigned int last = 0;
    {
        Stores s(dir.path);
        first = AddRequest(s, {"http://a.example/"});
        const auto size = std::filesystem::file_size(dir.File("requests.dat"));
        fs.Arm();
        EXPECT_THROW(AddRequest(s, {"http://a.example/"}), KaPaxIo::IOException_t);
        EXPECT_EQ(std::filesystem::file_size(dir.File("requests.dat")), size);
        last = AddRequest(s, {"http://a.example/"});
    }
    Stores s(dir.path);
    EXPECT_EQ(Rids(s.requests), (std::vector<unsigned int>{first, last}));
}

// After a failed sync nothing in the file is trusted: every operation fails until the store is
// opened again, and the new opening reads what reached the file.
TEST(SnfRequestStoreTest, FailedSyncStopsTheStoreUntilReopened) {
    BufferDir dir;
    SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    {
        KaNuvTest::FaultFileSystem fs(dir.path);
        KaNuvTest::CurrentFileSystem current(fs);
        Stores s(dir.path);
        const unsigned int first = AddRequest(s, {"http://a.example/"});
        fs.FailNth(KaNuvTest::FaultFileSystem::Kind::Sync, 1);
        try {
            AddRequest(s, {"http://a.example/"});
            ADD_FAILURE() << "the failed sync was not reported";
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 997);
        }
        try {
            AddRequest(s, {"http://b.example/"});
            ADD_FAILURE() << "the store went on after a failed sync";
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 156);
        }
        Stores again(dir.path);
        EXPECT_TRUE(again.requests.GetRequestData(first, *std::make_unique<SnfRequestStore::RequestData>()));
        EXPECT_GT(AddRequest(again, {"http://c.example/"}), first);
    }
    SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr);
}

// With SYNC_FILES_ON_FLUSH a request to a target already on disk costs one sync of the request
// file: its record goes to the disk with its valid mark.
TEST(SnfRequestStoreTest, RequestCostsOneSyncOnceItsTargetIsOnDisk) {
    BufferDir dir;
    SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    {
        KaNuvTest::FaultFileSystem fs(dir.path);
        KaNuvTest::CurrentFileSystem current(fs);
        Stores s(dir.path);
        AddRequest(s, {"http://a.example/"});
        AddRequest(s, {"http://a.example/"});
        for (unsigned int rid = 3; rid <= 7; ++rid) {
            const int before = fs.Calls(KaNuvTest::FaultFileSystem::Kind::Sync);
            AddRequest(s, {"http://a.example/"});
            // The body names of IDs 2 to 5 were made ahead with the first; the one of ID 6 begins
            // the next batch, whose directory is synced once.
            const int batch = rid == 2 + KaNuvSnf::FileHandler::FirstBodiesAhead ? 1 : 0;
            EXPECT_EQ(fs.Calls(KaNuvTest::FaultFileSystem::Kind::Sync) - before, 1 + batch) << rid;
        }
    }
    SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr);
}

// The size both stores report counts each data file and its backup copy as they are on disk, also
// as appends follow a start, a compaction and a cut-back after a full disk (appends keep the size
// without asking the file system).
TEST(SnfRequestStoreTest, FileSizeFollowsAppendsCompactionsAndFailedAppends) {
    BufferDir dir;
    const auto onDisk = [&](const char* name) {
        std::error_code ignored;
        const auto data = std::filesystem::file_size(dir.File(name), ignored);
        const auto backup = std::filesystem::file_size(dir.File(std::string(name) + "~"), ignored);
        return (data == static_cast<std::uintmax_t>(-1) ? 0 : data) +
               (backup == static_cast<std::uintmax_t>(-1) ? 0 : backup);
    };
    KaNuvTest::FaultFileSystem fs(dir.path);
    KaNuvTest::CurrentFileSystem current(fs);
    const auto check = [&](Stores& s, const char* when) {
        EXPECT_EQ(s.requests.GetFileSize(), onDisk("requests.dat")) << when;
        EXPECT_EQ(s.targets.GetFileSize(), onDisk("targets.dat")) << when;
    };
    {
        Stores s(dir.path);
        for (int i = 0; i < 3; ++i) AddRequest(s, {"http://a.example/", "http://b" + std::to_string(i) + ".example/"});
        check(s, "after the first appends");
        s.targets.WriteFile();
        s.requests.WriteFile();
        check(s, "after a compaction");
        AddRequest(s, {"http://c.example/"});
        check(s, "after an append to the new generation");
        fs.FailNth(KaNuvTest::FaultFileSystem::Kind::Write, 1, ENOSPC);
        EXPECT_ANY_THROW(AddRequest(s, {"http://a.example/"}));
        fs.ClearFailures();
        AddRequest(s, {"http://a.example/"});
        check(s, "after a failed append and another");
    }
    Stores again(dir.path);
    AddRequest(again, {"http://d.example/"});
    check(again, "after a start and an append");
}
