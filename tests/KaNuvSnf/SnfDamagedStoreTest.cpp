// Damaged data files at start: one byte changed at every offset of "requests.dat" and of
// "targets.dat" of a ten-request buffer, the files cut at every offset, and random single-byte
// damage of a sixty-request buffer. Every request whose record bytes are intact stays listed, gets
// its delivery orders to the targets it was written for and keeps its body; nothing is ordered that
// was not written; damage to the lengths is reported. A clear that cannot rewrite the buffer
// removes nothing and says so.
#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/SnfRecordCursor.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfLogLines.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxStr/String_t.h"
#include "support/MessageNumber.h"

using namespace KaNuvSnfTest;
namespace fs = std::filesystem;

namespace {

uint32_t At32(const std::string& b, size_t at) {
    return KaNuvSnf::GetUInt32(reinterpret_cast<const unsigned char*>(b.data() + at));
}

// A buffer written once: what each request was written with, and where each record lies.
struct Written {
    struct Request {
        std::string body;
        std::set<std::string> uris;
        size_t begin = 0;
        size_t end = 0;
    };
    std::map<unsigned int, Request> requests;
    // URI of each target record and where it lies.
    struct Target {
        std::string uri;
        size_t begin = 0;
        size_t end = 0;
    };
    std::map<unsigned int, Target> targets;
    std::string requestFile;
    std::string targetFile;
    // The buffer directory below the directory given (the application's name).
    std::string sub;
};

Written MakeBuffer(const std::string& dir, int count) {
    static const char* const Uris[] = {"http://a.example/x", "http://b.example/y", "http://c.example/z"};
    Written w;
    {
        KaNuvSnf::SnfStore store(StoreConfig(dir));
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> uris = {Uris[i % 3]};
            if (i % 4 == 0) uris.push_back(Uris[(i + 1) % 3]);
            const std::string body = "body " + std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'x');
            const unsigned int rid = Buffer(store, uris, body);
            w.requests[rid].body = body;
            w.requests[rid].uris = std::set<std::string>(uris.begin(), uris.end());
        }
        w.sub = store.GetBufferPath().Std().substr(dir.size() + 1);
    }
    w.requestFile = ReadFile(dir + "/" + w.sub + "requests.dat");
    w.targetFile = ReadFile(dir + "/" + w.sub + "targets.dat");
    for (size_t pos = 1; pos < w.requestFile.size();) {
        const size_t length = 30 + 8 * size_t(At32(w.requestFile, pos + 18)) + At32(w.requestFile, pos + 22) +
                              At32(w.requestFile, pos + 26);
        Written::Request& r = w.requests.at(At32(w.requestFile, pos + 1));
        r.begin = pos;
        r.end = pos + length;
        pos += length;
    }
    for (size_t pos = 1; pos < w.targetFile.size();) {
        const size_t length = 17 + size_t(At32(w.targetFile, pos + 9)) + At32(w.targetFile, pos + 13);
        Written::Target& t = w.targets[At32(w.targetFile, pos + 1)];
        t.uri = w.targetFile.substr(pos + 17, At32(w.targetFile, pos + 9));
        t.begin = pos;
        t.end = pos + length;
        pos += length;
    }
    return w;
}

// The body of a stored request as a delivery reads it.
std::string StoredBody(KaNuvSnf::SnfStore& store, unsigned int rid) {
    KaNuvSnf::SnfRequestStore::RequestData d;
    if (!store.GetRequestStore()->GetRequestData(rid, d)) return "(no request)";
    const KaPaxStr::String_t full = store.GetBufferPath() + d.file;
    if (!fs::exists(full.Std())) return "(no body file)";
    KaPaxIo::InputStream_t in = KaNuvSnf::FileHandler::OpenBodyStream(full, d.file);
    std::string body;
    char buffer[4096];
    for (int n; (n = in.Read(buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<size_t>(n));
    return body;
}

enum class Damaged { RequestFile, TargetFile };

// Opens the damaged copy in `dir` as a start does and checks what the table says.
void Check(const std::string& dir, const Written& w, Damaged which, size_t begin, size_t end, bool lengthField,
           const LogLines& log, bool wholeTargetsGone = false) {
    // RIDs whose record bytes all lie outside [begin, end), and URIs whose target records do.
    std::set<unsigned int> intact;
    std::set<std::string> intactUris;
    for (const auto& [rid, r] : w.requests)
        if (which != Damaged::RequestFile || r.end <= begin || r.begin >= end) intact.insert(rid);
    for (const auto& [uid, t] : w.targets)
        if (which != Damaged::TargetFile || t.end <= begin || t.begin >= end) intactUris.insert(t.uri);
    // Target records cut off whole leave a file like one that never held them: their requests are
    // finished as requests of an unknown target are.
    if (wholeTargetsGone) {
        for (const auto& [rid, r] : w.requests)
            for (const std::string& uri : r.uris)
                if (!intactUris.count(uri)) intact.erase(rid);
    }
    // A start cuts an append that did not finish, which a cut inside the last record looks like.
    KaNuvSnf::SnfStore store(StoreConfig(dir));
    RecordingOrders orders;
    store.FillQueues(&orders);
    const std::vector<unsigned int> keys = Keys(store);
    const std::set<unsigned int> listed(keys.begin(), keys.end());
    std::set<std::string> damagedUris;
    for (const auto& [uid, t] : w.targets)
        if (!intactUris.count(t.uri)) damagedUris.insert(t.uri);
    for (unsigned int rid : intact) {
        ASSERT_TRUE(listed.count(rid)) << "request " << rid << " is lost\n" << log.All();
        EXPECT_EQ(StoredBody(store, rid), w.requests.at(rid).body) << "request " << rid;
    }
    for (unsigned int rid : listed) ASSERT_TRUE(w.requests.count(rid)) << "request " << rid << " was never written";
    // Every order is one that was written, to the target it was written for; every intact request
    // whose targets are all intact has an order for each.
    std::map<unsigned int, std::set<std::string>> ordered;
    for (const auto& o : orders.Orders()) {
        KaPaxNet::URI_t uri;
        KaPaxStr::String_t id;
        ASSERT_TRUE(store.GetURI(o.targetUid, uri, id));
        const std::string text = uri.ToString().Std();
        ASSERT_TRUE(w.requests.count(o.rid)) << "an order for request " << o.rid << ", never written";
        const Written::Request& r = w.requests.at(o.rid);
        // Without a checksum in the format a changed UID or URI byte cannot be told from a
        // written one: only the damaged record's own requests may go astray.
        bool mayStray = !intact.count(o.rid);
        for (const std::string& uri : r.uris) mayStray = mayStray || damagedUris.count(uri);
        EXPECT_TRUE(r.uris.count(text) || mayStray) << "request " << o.rid << " ordered to " << text;
        // A damaged record may name a body path that is not there (the delivery then fails), never
        // another request's body.
        const std::string body = StoredBody(store, o.rid);
        EXPECT_TRUE(body == r.body || (!intact.count(o.rid) && body == "(no body file)")) << "request " << o.rid;
        ordered[o.rid].insert(text);
    }
    for (unsigned int rid : intact) {
        bool targetsIntact = true;
        for (const std::string& uri : w.requests.at(rid).uris) targetsIntact = targetsIntact && intactUris.count(uri);
        if (targetsIntact) {
            EXPECT_EQ(ordered[rid], w.requests.at(rid).uris) << "request " << rid;
        }
    }
    const std::string name = which == Damaged::RequestFile ? "requests.dat" : "targets.dat";
    if (lengthField) {
        EXPECT_TRUE(log.HasError(name)) << log.All();
    }
}

struct Case {
    Damaged which;
    size_t offset;
    unsigned char mask;
};

class SnfDamagedStoreTest : public testing::Test {
protected:
    void SetUp() override {
        written_ = MakeBuffer(source_.path, 10);
        ASSERT_EQ(written_.requests.size(), 10u);
        ASSERT_EQ(written_.targets.size(), 3u);
        for (const auto& [rid, r] : written_.requests) ASSERT_GT(r.end, r.begin);
    }
    // The source buffer with `bytes` in place of the damaged file.
    void Run(Damaged which, const std::string& bytes, size_t begin, size_t end, bool lengthField,
             bool wholeTargetsGone = false) {
        BufferDir dir(BufferDir::InMemory{});
        fs::copy(source_.path, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        WriteFile(dir.File(written_.sub + (which == Damaged::RequestFile ? "requests.dat" : "targets.dat")), bytes);
        LogLines log;
        Check(dir.path, written_, which, begin, end, lengthField, log, wholeTargetsGone);
        // The next start finds the store as the first one left it.
        KaNuvSnf::SnfStore again(StoreConfig(dir.path));
        RecordingOrders orders;
        again.FillQueues(&orders);
        const std::set<unsigned int> listed = [&] {
            const std::vector<unsigned int> keys = Keys(again);
            return std::set<unsigned int>(keys.begin(), keys.end());
        }();
        for (const auto& [rid, r] : written_.requests)
            if ((which != Damaged::RequestFile || r.end <= begin || r.begin >= end) &&
                (!wholeTargetsGone || listed.count(rid))) {
                ASSERT_EQ(StoredBody(again, rid), r.body) << "request " << rid << " after a second start";
            }
    }
    bool LengthField(Damaged which, size_t offset) const {
        if (which == Damaged::RequestFile) {
            for (const auto& [rid, r] : written_.requests)
                if (offset >= r.begin + 18 && offset < r.begin + 30) return true;
        } else {
            for (const auto& [uid, t] : written_.targets)
                if (offset >= t.begin + 9 && offset < t.begin + 17) return true;
        }
        return false;
    }

    BufferDir source_{BufferDir::InMemory{}};
    Written written_;
};

// One byte changed at every offset of either file, by three masks.
TEST_F(SnfDamagedStoreTest, OneChangedByteAtEveryOffsetLosesNoIntactRequest) {
    for (const Damaged which : {Damaged::RequestFile, Damaged::TargetFile}) {
        const std::string& file = which == Damaged::RequestFile ? written_.requestFile : written_.targetFile;
        for (size_t offset = 0; offset < file.size(); ++offset) {
            for (const unsigned char mask : {0x01, 0x80, 0xFF}) {
                SCOPED_TRACE((which == Damaged::RequestFile ? "requests.dat" : "targets.dat") +
                             std::string(" offset ") + std::to_string(offset) + " mask " + std::to_string(mask));
                std::string bytes = file;
                bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
                Run(which, bytes, offset, offset + 1, LengthField(which, offset));
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Either file cut at every offset: the records before the cut are all there.
TEST_F(SnfDamagedStoreTest, FileCutAtEveryOffsetKeepsTheRecordsBeforeIt) {
    for (const Damaged which : {Damaged::RequestFile, Damaged::TargetFile}) {
        const std::string& file = which == Damaged::RequestFile ? written_.requestFile : written_.targetFile;
        for (size_t cut = 1; cut < file.size(); ++cut) {
            SCOPED_TRACE((which == Damaged::RequestFile ? "requests.dat" : "targets.dat") + std::string(" cut at ") +
                         std::to_string(cut));
            bool boundary = false;
            for (const auto& [uid, t] : written_.targets) boundary = boundary || t.begin == cut;
            Run(which, file.substr(0, cut), cut, file.size(), false, which == Damaged::TargetFile && boundary);
            if (HasFatalFailure()) return;
        }
    }
}

// The example: the target count of the third of ten requests damaged. Requests 1, 2 and
// 4 to 10 stay, with their bodies; the ERROR names the file and the offset; the bytes are kept.
TEST_F(SnfDamagedStoreTest, DamagedTargetCountIsReportedAndTheLaterRequestsStay) {
    BufferDir dir(BufferDir::InMemory{});
    fs::copy(source_.path, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string bytes = written_.requestFile;
    const size_t at = written_.requests.at(3).begin + 18;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    WriteFile(dir.File(written_.sub + "requests.dat"), bytes);
    LogLines log;
    Check(dir.path, written_, Damaged::RequestFile, at, at + 1, true, log);
    EXPECT_TRUE(log.HasError("offsets " + std::to_string(written_.requests.at(3).begin) + "-")) << log.All();
    EXPECT_TRUE(log.HasError("the 9 requests read around them are kept")) << log.All();
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(dir.File(written_.sub)))
        if (e.path().filename().string().starts_with("requests.dat.corrupt-")) copies.push_back(e.path().string());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadFile(copies[0]), bytes);
    // The damaged request's body stays for whoever recovers it from the copy, also at the next start.
    const std::string body3 = dir.File(written_.sub + "snfd1/snf3");
    EXPECT_TRUE(fs::exists(body3));
    { KaNuvSnf::SnfStore again(StoreConfig(dir.path)); }
    EXPECT_TRUE(fs::exists(body3));
}

// A damaged target record: the requests naming it are kept (not finished at start), without an
// order, and the UID is not handed to a new target.
TEST_F(SnfDamagedStoreTest, RequestsOfADamagedTargetAreKeptNotFinished) {
    BufferDir dir(BufferDir::InMemory{});
    fs::copy(source_.path, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto& [uid, target] = *written_.targets.begin();
    std::string bytes = written_.targetFile;
    bytes[target.begin + 9] = static_cast<char>(bytes[target.begin + 9] ^ 0x20);
    WriteFile(dir.File(written_.sub + "targets.dat"), bytes);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        LogLines log;
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        RecordingOrders orders;
        store.FillQueues(&orders);
        EXPECT_EQ(Keys(store).size(), written_.requests.size() + static_cast<size_t>(start));
        EXPECT_FALSE(log.HasError("finished at start")) << log.All();
        EXPECT_EQ(log.All().find("nuv-982"), std::string::npos) << log.All();
        for (const auto& o : orders.Orders()) EXPECT_NE(o.targetUid, uid);
        EXPECT_NE(Buffer(store, {"http://new.example/"}), 0u);
        EXPECT_NE(Uid(store, "http://new.example/"), uid);
    }
}

// A data file whose marker says an unfinished rewrite, with no backup copy, is moved aside; the
// store starts empty but keeps every body file for the copy.
TEST_F(SnfDamagedStoreTest, FileMovedAsideKeepsTheBodyFiles) {
    BufferDir dir(BufferDir::InMemory{});
    fs::copy(source_.path, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::string bytes = written_.requestFile;
    bytes[0] = 0;
    WriteFile(dir.File(written_.sub + "requests.dat"), bytes);
    fs::remove(dir.File(written_.sub + "requests.dat~"));
    const auto bodies = [&] {
        size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir.path))
            if (e.path().filename().string().starts_with("snf") && e.is_regular_file()) ++n;
        return n;
    };
    ASSERT_EQ(bodies(), written_.requests.size());
    {
        LogLines log;
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        EXPECT_TRUE(Keys(store).empty());
        EXPECT_TRUE(log.HasError("requests.dat")) << log.All();
    }
    EXPECT_EQ(bodies(), written_.requests.size());
    // A clear empties the buffer: the bodies kept for the copy go with it.
    {
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        EXPECT_EQ(store.Clear(-1), 0);
    }
    EXPECT_EQ(bodies(), 0u);
}

// One random byte changed in either file of a sixty-request buffer, a hundred times.
TEST(SnfDamagedStoreRandomTest, OneRandomByteOfSixtyRequestsLosesAtMostTheDamagedOne) {
    BufferDir source(BufferDir::InMemory{});
    const Written w = MakeBuffer(source.path, 60);
    std::mt19937 random(20261216);
    for (int trial = 0; trial < 100; ++trial) {
        const Damaged which = random() % 2 ? Damaged::RequestFile : Damaged::TargetFile;
        const std::string& file = which == Damaged::RequestFile ? w.requestFile : w.targetFile;
        const size_t offset = random() % file.size();
        const unsigned char mask = static_cast<unsigned char>(1 + random() % 255);
        SCOPED_TRACE("trial " + std::to_string(trial) + " offset " + std::to_string(offset) + " mask " +
                     std::to_string(mask));
        BufferDir dir(BufferDir::InMemory{});
        fs::copy(source.path, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::string bytes = file;
        bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
        WriteFile(dir.File(w.sub + (which == Damaged::RequestFile ? "requests.dat" : "targets.dat")), bytes);
        LogLines log;
        // A marker of 0 is an unfinished rewrite, not damage: that file is moved aside as a whole.
        if (offset == 0 && bytes[0] == 0) continue;
        Check(dir.path, w, which, offset, offset + 1, false, log);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// A clear that cannot write the empty request file (its new generation's name is held by a
// directory, which even root cannot unlink) removes nothing, says so, and every request is still
// there, with its body, at the next start.
TEST(SnfClearTest, ClearThatCannotRewriteRemovesNothingAndThrows) {
    BufferDir dir;
    std::vector<unsigned int> rids;
    {
        KaNuvSnf::SnfStore store(StoreConfig(dir.path));
        for (int i = 0; i < 4; ++i) rids.push_back(Buffer(store, {"http://a.example/"}, "body" + std::to_string(i)));
        fs::create_directories(store.GetBufferPath().Std() + "requests.dat.new/held");
        LogLines log;
        try {
            store.Clear(-1);
            FAIL() << "the clear reported success";
        } catch (const KaNuvSnf::StoreFailedException& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 171);
        }
        EXPECT_EQ(Keys(store), rids);
        for (unsigned int rid : rids) EXPECT_EQ(StoredBody(store, rid), "body" + std::to_string(rid - 1));
    }
    KaNuvSnf::SnfStore store(StoreConfig(dir.path));
    EXPECT_EQ(Keys(store), rids);
    for (unsigned int rid : rids) EXPECT_EQ(StoredBody(store, rid), "body" + std::to_string(rid - 1));
}

}  // namespace
