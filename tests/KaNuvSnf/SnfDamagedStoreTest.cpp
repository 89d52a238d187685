// Damaged data files at start. A table of every single-byte change (by 0x01, 0x80 and 0xFF) of
// every field of "requests.dat" and of "targets.dat", and 200 random changes of 2 to 6 bytes, each
// checked the same way: every request whose record bytes are intact stays listed, gets its
// delivery orders to the targets it was written for and keeps its body; no body file is removed or
// changed (a valid byte changed from 1 to 0 alone may end its request, as a finished one does); a
// request that is not listed has an ERROR; nothing outside the buffer directory is opened,
// changed or removed. Besides: the files cut at every offset, forged body paths, records between
// and after damaged bytes, a crafted damaged file read in bounded work, and a clear that cannot
// rewrite the buffer.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "KaNuvSnf/BodyFileReader.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/SnfRecords.h"
#include "KaNuvSnf/SnfRecordCursor.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfLogLines.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxStr/String_t.h"
#include "support/ForwardingFileSystem.h"
#include "support/MessageNumber.h"

using namespace KaNuvSnfTest;
namespace fs = std::filesystem;

namespace {

// Notes every path the store names in a file call that does not lie beneath `root` (a path with
// a ".." step counts as outside), and counts the bytes read; past `readBudget` reads fail.
class WatchingFileSystem : public KaNuvTest::ForwardingFileSystem {
public:
    explicit WatchingFileSystem(std::string root, uint64_t readBudget = UINT64_MAX)
        : root_(std::move(root)), budget_(readBudget), guard_(*this) {}
    int Open(const char* path, int flags, mode_t mode) override { return Note(path), next_.Open(path, flags, mode); }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        return Note(PathAt(dirFd, name).c_str()), next_.OpenAt(dirFd, name, flags, mode);
    }
    int Stat(const char* path, struct stat& out) override { return Note(path), next_.Stat(path, out); }
    int StatAt(int dirFd, const char* name, struct stat& out) override {
        return Note(PathAt(dirFd, name).c_str()), next_.StatAt(dirFd, name, out);
    }
    int UnlinkAt(int dirFd, const char* name) override {
        return Note(PathAt(dirFd, name).c_str()), next_.UnlinkAt(dirFd, name);
    }
    int ListDirectoryAt(int dirFd, std::vector<std::string>& names) override {
        return Note(PathAt(dirFd, ".").c_str()), next_.ListDirectoryAt(dirFd, names);
    }
    int Rename(const char* from, const char* to) override { return Note(from), Note(to), next_.Rename(from, to); }
    int Link(const char* existing, const char* newPath) override {
        return Note(existing), Note(newPath), next_.Link(existing, newPath);
    }
    int Unlink(const char* path) override { return Note(path), next_.Unlink(path); }
    int Mkdir(const char* path, mode_t mode) override { return Note(path), next_.Mkdir(path, mode); }
    int Rmdir(const char* path) override { return Note(path), next_.Rmdir(path); }
    int ListDirectory(const char* path, std::vector<std::string>& names) override {
        return Note(path), next_.ListDirectory(path, names);
    }
    ssize_t Read(int fd, void* buffer, size_t length) override {
        return Count([&] { return next_.Read(fd, buffer, length); });
    }
    ssize_t ReadAt(int fd, void* buffer, size_t length, off_t offset) override {
        return Count([&] { return next_.ReadAt(fd, buffer, length, offset); });
    }
    std::vector<std::string> Outside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outside_;
    }
    uint64_t BytesRead() const { return read_.load(); }

private:
    void Note(const char* path) {
        const std::string p(path);
        const bool beneath = p == root_ || p.starts_with(root_ + "/");
        if (beneath && p.find("/../") == std::string::npos && !p.ends_with("/..")) return;
        std::lock_guard<std::mutex> lock(mutex_);
        outside_.push_back(p);
    }
    template <class ReadCall>
    ssize_t Count(ReadCall read) {
        if (read_.load() > budget_) {
            errno = EIO;
            return -1;
        }
        const ssize_t n = read();
        if (n > 0) read_ += static_cast<uint64_t>(n);
        return n;
    }
    const std::string root_;
    const uint64_t budget_;
    std::atomic<uint64_t> read_{0};
    std::mutex mutex_;
    std::vector<std::string> outside_;
    KaNuvTest::CurrentFileSystem guard_;
};

uint32_t At32(const std::string& b, size_t at) {
    return KaNuvSnf::GetUInt32(reinterpret_cast<const unsigned char*>(b.data() + at));
}

// A buffer written once: what each request was written with, and where each record lies.
struct Written {
    struct Request {
        std::string body;
        // The body file's path relative to the buffer directory.
        std::string file;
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
            BufferOptions options;
            options.keep = i == 5;
            const unsigned int rid = Buffer(store, uris, body, options);
            KaNuvSnf::SnfRequestStore::RequestData d;
            store.GetRequestStore()->GetRequestData(rid, d);
            w.requests[rid].file = d.file.Std();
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

// The body in a body file as a delivery reads it.
std::string BodyIn(const std::string& full, const std::string& relative) {
    if (!fs::exists(full)) return "(no body file)";
    KaPaxIo::InputStream_t in =
        KaNuvSnf::FileHandler::OpenBodyStream(KaPaxStr::String_t(full), KaPaxStr::String_t(relative));
    std::string body;
    char buffer[4096];
    for (int n; (n = in.Read(buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<size_t>(n));
    return body;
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

// What a damage may end without an ERROR: requests whose valid byte was changed from 1 to 0
// (without a checksum that cannot be told from a request that finished).
using MayEnd = std::set<unsigned int>;

// Opens the damaged copy in `dir` as a start does and checks what the table says.
// Byte ranges [begin, end) of the damaged file that were changed.
using Ranges = std::vector<std::pair<size_t, size_t>>;

bool Touched(const Ranges& changed, size_t begin, size_t end) {
    for (const auto& [b, e] : changed)
        if (b < end && e > begin) return true;
    return false;
}

void Check(const std::string& dir, const Written& w, Damaged which, const Ranges& changed, bool lengthField,
           const LogLines& log, bool wholeTargetsGone = false, const MayEnd& mayEnd = {}) {
    // RIDs whose record bytes all lie outside [begin, end), and URIs whose target records do.
    std::set<unsigned int> intact;
    std::set<std::string> intactUris;
    for (const auto& [rid, r] : w.requests)
        if (which != Damaged::RequestFile || !Touched(changed, r.begin, r.end)) intact.insert(rid);
    for (const auto& [uid, t] : w.targets)
        if (which != Damaged::TargetFile || !Touched(changed, t.begin, t.end)) intactUris.insert(t.uri);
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
    // No body file is removed or changed, also of a request that is not listed; a request that is
    // not listed has an ERROR.
    for (const auto& [rid, r] : w.requests) {
        if (mayEnd.count(rid)) continue;
        EXPECT_EQ(BodyIn(dir + "/" + w.sub + r.file, r.file), r.body) << "the body of request " << rid << "\n"
                                                                      << log.All();
        if (!listed.count(rid)) {
            EXPECT_TRUE(log.HasError("nuv-999") || log.HasError(r.file))
                << "request " << rid << " left without an ERROR\n"
                << log.All();
        }
    }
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

// One damage of the table: bytes of one file changed by XOR masks.
struct Damage {
    Damaged which;
    std::vector<std::pair<size_t, unsigned char>> changes;
    std::string field;
};

const char* FileName(Damaged which) { return which == Damaged::RequestFile ? "requests.dat" : "targets.dat"; }

class SnfDamagedStoreTest : public testing::Test {
protected:
    static constexpr int Requests = 6;

    void SetUp() override {
        written_ = MakeBuffer(source_.path, Requests);
        ASSERT_EQ(written_.requests.size(), size_t(Requests));
        ASSERT_EQ(written_.targets.size(), 3u);
        for (const auto& [rid, r] : written_.requests) ASSERT_GT(r.end, r.begin);
    }
    // The source buffer with `bytes` in place of the damaged file, opened twice; with `sendAfter`
    // new requests are buffered after the first start and every body found must stay as it was.
    void Run(Damaged which, const std::string& bytes, const Ranges& changed, bool lengthField,
             bool wholeTargetsGone = false, const MayEnd& mayEnd = {}, bool sendAfter = false) {
        BufferDir dir(BufferDir::InMemory{});
        fs::copy(source_.path, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Files named like bodies outside the buffer directory: never touched.
        fs::create_directories(dir.File("outside/snfd1"));
        WriteFile(dir.File("outside/snfd1/snf1"), "outside");
        WriteFile(dir.File(written_.sub + FileName(which)), bytes);
        std::string root = dir.File(written_.sub);
        while (root.ends_with("/")) root.pop_back();
        WatchingFileSystem watch(root);
        LogLines log;
        Check(dir.path, written_, which, changed, lengthField, log, wholeTargetsGone, mayEnd);
        if (HasFatalFailure()) return;
        if (sendAfter) {
            // A new body never takes the place of one found in the buffer (the next ID lies above
            // every body found).
            KaNuvSnf::SnfStore store(StoreConfig(dir.path));
            for (int i = 0; i < 3; ++i) Buffer(store, {"http://new.example/"}, "new body " + std::to_string(i));
            for (const auto& [rid, r] : written_.requests)
                if (!mayEnd.count(rid)) {
                    ASSERT_EQ(BodyIn(dir.File(written_.sub + r.file), r.file), r.body)
                        << "request " << rid << " after new sends";
                }
        }
        // The next start finds the store as the first one left it.
        KaNuvSnf::SnfStore again(StoreConfig(dir.path));
        RecordingOrders orders;
        again.FillQueues(&orders);
        const std::set<unsigned int> listed = [&] {
            const std::vector<unsigned int> keys = Keys(again);
            return std::set<unsigned int>(keys.begin(), keys.end());
        }();
        for (const auto& [rid, r] : written_.requests)
            if ((which != Damaged::RequestFile || !Touched(changed, r.begin, r.end)) &&
                (!wholeTargetsGone || listed.count(rid))) {
                ASSERT_EQ(StoredBody(again, rid), r.body) << "request " << rid << " after a second start";
            }
        EXPECT_EQ(ReadFile(dir.File("outside/snfd1/snf1")), "outside");
        const std::vector<std::string> outside = watch.Outside();
        ASSERT_TRUE(outside.empty()) << "a path outside the buffer directory: " << outside.front();
    }
    void Run(const Damage& d, bool sendAfter = false) {
        const std::string& file = d.which == Damaged::RequestFile ? written_.requestFile : written_.targetFile;
        std::string bytes = file;
        MayEnd mayEnd;
        for (const auto& [at, mask] : d.changes) bytes[at] = static_cast<char>(bytes[at] ^ mask);
        bool lengthField = false;
        for (const auto& [at, mask] : d.changes) {
            // Only the bytes changed count: a record between two of them is intact.
            if (d.which == Damaged::RequestFile)
                for (const auto& [rid, r] : written_.requests)
                    if (at == r.begin && bytes[at] == 0) mayEnd.insert(rid);
            lengthField = lengthField || (d.changes.size() == 1 && LengthField(d.which, at));
        }
        SCOPED_TRACE(std::string(FileName(d.which)) + " " + d.field + [&] {
            std::string t;
            for (const auto& [at, mask] : d.changes)
                t += " offset " + std::to_string(at) + " mask " + std::to_string(mask);
            return t;
        }());
        Ranges changed;
        for (const auto& [at, mask] : d.changes) changed.emplace_back(at, at + 1);
        Run(d.which, bytes, changed, lengthField, false, mayEnd, sendAfter);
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
    // The field of either file an offset lies in.
    std::string FieldAt(Damaged which, size_t offset) const {
        if (offset == 0) return "marker";
        if (which == Damaged::RequestFile) {
            static const std::pair<size_t, const char*> Fields[] = {{0, "valid"},   {1, "RID"},        {5, "prio"},
                                                                    {9, "timeout"}, {13, "timestamp"}, {17, "keep"},
                                                                    {18, "n"},      {22, "p"},         {26, "m"}};
            for (const auto& [rid, r] : written_.requests) {
                if (offset < r.begin || offset >= r.end) continue;
                const size_t in = offset - r.begin;
                const size_t pairsEnd = 30 + 8 * r.uris.size();
                if (in >= 30 && in < pairsEnd) return (in - 30) % 8 < 4 ? "target UID" : "target state";
                if (in >= pairsEnd) return in < pairsEnd + r.file.size() ? "body path" : "method";
                const char* name = "";
                for (const auto& [at, field] : Fields)
                    if (in >= at) name = field;
                return name;
            }
        } else {
            static const std::pair<size_t, const char*> Fields[] = {
                {0, "valid"}, {1, "UID"}, {5, "usage"}, {9, "u"}, {13, "t"}};
            for (const auto& [uid, t] : written_.targets) {
                if (offset < t.begin || offset >= t.end) continue;
                const size_t in = offset - t.begin;
                if (in >= 17) return in < 17 + t.uri.size() ? "URI" : "target ID";
                const char* name = "";
                for (const auto& [at, field] : Fields)
                    if (in >= at) name = field;
                return name;
            }
        }
        return "?";
    }
    // Every single-byte change of every field of both files, by each mask.
    std::vector<Damage> SingleByteTable() const {
        std::vector<Damage> table;
        for (const Damaged which : {Damaged::RequestFile, Damaged::TargetFile}) {
            const std::string& file = which == Damaged::RequestFile ? written_.requestFile : written_.targetFile;
            // The marker (offset 0) is not a field of a record: a changed one is an unfinished rewrite.
            for (size_t offset = 1; offset < file.size(); ++offset)
                for (const unsigned char mask : {0x01, 0x80, 0xFF})
                    table.push_back(Damage{which, {{offset, mask}}, FieldAt(which, offset)});
        }
        return table;
    }
    // Random changes of 2 to 6 bytes of one file, with a fixed seed.
    std::vector<Damage> RandomTable(int count) const {
        std::vector<Damage> table;
        std::mt19937 random(20261216);
        for (int i = 0; i < count; ++i) {
            const Damaged which = random() % 3 ? Damaged::RequestFile : Damaged::TargetFile;
            const std::string& file = which == Damaged::RequestFile ? written_.requestFile : written_.targetFile;
            Damage d{which, {}, "random " + std::to_string(i)};
            const size_t bytes = 2 + random() % 5;
            // Close together (one record or two) or anywhere in the file, by turns.
            const size_t first = 1 + random() % (file.size() - 1);
            std::set<size_t> offsets;
            while (offsets.size() < bytes) {
                const size_t at = 1 + (i % 2 ? random() : first - 1 + random() % 48) % (file.size() - 1);
                offsets.insert(at);
            }
            for (size_t at : offsets) d.changes.emplace_back(at, static_cast<unsigned char>(1 + random() % 255));
            table.push_back(d);
        }
        return table;
    }

    BufferDir source_{BufferDir::InMemory{}};
    Written written_;
};

TEST_F(SnfDamagedStoreTest, EverySingleByteChangeOfEveryFieldLosesNoIntactRequestAndNoBody) {
    for (const Damage& d : SingleByteTable()) {
        Run(d);
        if (HasFatalFailure()) return;
    }
}

TEST_F(SnfDamagedStoreTest, RandomMultiByteDamageLosesNoIntactRequestAndNoBody) {
    for (const Damage& d : RandomTable(200)) {
        Run(d);
        if (HasFatalFailure()) return;
    }
}

// New requests buffered after a damaged start never take the place of a body found in the
// buffer: every single-byte change of the last request record (whose RID the next request would
// take when the record is lost) and 20 of the random damages.
// DISABLED until the next request ID lies above every body found in the buffer directory and new
// bodies are created exclusively (the request-ID allocation at start, done apart from the record
// checks): today a lost last record gives its RID, and its body's name, to the next request.
TEST_F(SnfDamagedStoreTest, NewRequestsAfterDamageOverwriteNoBodyFound) {
    std::vector<Damage> table;
    const Written::Request& last = written_.requests.rbegin()->second;
    for (const Damage& d : SingleByteTable())
        if (d.which == Damaged::RequestFile && d.changes[0].first >= last.begin) table.push_back(d);
    const std::vector<Damage> random = RandomTable(20);
    table.insert(table.end(), random.begin(), random.end());
    for (const Damage& d : table) {
        Run(d, true);
        if (HasFatalFailure()) return;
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
            Run(which, file.substr(0, cut), {{cut, file.size()}}, false, which == Damaged::TargetFile && boundary);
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
    Check(dir.path, written_, Damaged::RequestFile, {{at, at + 1}}, true, log);
    EXPECT_TRUE(log.HasError("offsets " + std::to_string(written_.requests.at(3).begin) + "-")) << log.All();
    EXPECT_TRUE(log.HasError("the " + std::to_string(Requests - 1) + " requests read around them are kept"))
        << log.All();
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

// The request file of `w` with the record of each RID in `replace` put in place of its own.
std::string WithRecords(const Written& w, const std::map<unsigned int, std::string>& replace) {
    std::string out = w.requestFile.substr(0, 1);
    for (const auto& [rid, r] : w.requests) {
        const auto found = replace.find(rid);
        out += found != replace.end() ? found->second : w.requestFile.substr(r.begin, r.end - r.begin);
    }
    return out;
}

// The record of a written request as the store wrote it, read back.
KaNuvSnf::SnfRequestRecord RecordOf(const Written& w, unsigned int rid) {
    const Written::Request& r = w.requests.at(rid);
    KaNuvSnf::SnfRequestRecord record;
    record.valid = 1;
    record.rid = rid;
    record.keep = 0;
    for (size_t i = 0; i < r.uris.size(); ++i) {
        const size_t at = r.begin + 30 + 8 * i;
        record.targets.emplace_back(At32(w.requestFile, at), static_cast<int32_t>(At32(w.requestFile, at + 4)));
    }
    record.path = r.file;
    record.method = w.requestFile.substr(r.begin + 30 + 8 * r.uris.size() + r.file.size(),
                                         r.end - (r.begin + 30 + 8 * r.uris.size() + r.file.size()));
    return record;
}

// A buffer of five requests, opened once its request file is replaced; the files outside the
// buffer directory that the forged records point at.
class SnfForgedStoreTest : public testing::Test {
protected:
    void SetUp() override {
        written_ = MakeBuffer(dir_.path, 5);
        buffer_ = dir_.File(written_.sub);
        fs::create_directories(dir_.File("outside/snfd1"));
        for (const auto& [rid, r] : written_.requests) WriteFile(dir_.File("outside/" + r.file), "outside " + r.file);
    }
    void ExpectOutsideUntouched() {
        for (const auto& [rid, r] : written_.requests)
            EXPECT_EQ(ReadFile(dir_.File("outside/" + r.file)), "outside " + r.file) << r.file;
    }
    // Starts on the buffer, lists and reads every request, opens each body as a delivery does,
    // deletes one request, clears; returns the RIDs the start listed.
    std::set<unsigned int> UseEverything(const LogLines& log) {
        std::set<unsigned int> listed;
        KaNuvSnf::SnfStore store(StoreConfig(dir_.path));
        RecordingOrders orders;
        store.FillQueues(&orders);
        for (unsigned int rid : Keys(store)) {
            listed.insert(rid);
            KaNuvSnf::SnfRequestStore::RequestData d;
            EXPECT_TRUE(store.GetRequestStore()->GetRequestData(rid, d));
            KaNuvSnf::BodyFileReader reader;
            if (reader.Open(store.GetBufferPath() + d.file, d.file)) {
                EXPECT_EQ(StoredBody(store, rid), written_.requests.at(rid).body) << log.All();
            }
        }
        if (!listed.empty()) store.Cancel(*listed.begin());
        store.Clear(-1);
        return listed;
    }

    BufferDir dir_;
    Written written_;
    std::string buffer_;
};

// A record read in order whose body path leads out of the buffer directory is damage: ERROR, the
// request left out (its record kept in the copy), and the file it names is neither read nor
// removed by a start, a list, a delivery, a delete or a clear.
TEST_F(SnfForgedStoreTest, BodyPathOutOfTheBufferIsDamageAndNothingOutsideIsTouched) {
    const std::string outside = dir_.File("outside/snfd1/snf2");
    const std::string up = [&] {
        std::string u;
        for (size_t i = 0; i < written_.sub.size(); ++i)
            if (written_.sub[i] == '/') u += "../";
        return u;
    }();
    const std::string forged[] = {up + "outside/snfd1/snf2",
                                  outside,
                                  "snfd1/../" + up + "outside/snfd1/snf2",
                                  "snfd1/snf2/../../" + up + "outside/snfd1/snf2",
                                  "snfd1//snf2",
                                  "snfd1/snf2/",
                                  "snfd01/snf2",
                                  "snfd1/snf02"};
    const std::string original = written_.requestFile;
    for (const std::string& path : forged) {
        SCOPED_TRACE(path);
        KaNuvSnf::SnfRequestRecord record = RecordOf(written_, 2);
        record.path = path;
        // Each case on a copy of the buffer as written.
        BufferDir copy;
        fs::copy(dir_.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::swap(copy.path, dir_.path);
        buffer_ = dir_.File(written_.sub);
        WriteFile(buffer_ + "requests.dat", WithRecords(written_, {{2, KaNuvSnf::EncodeRequestRecord(record)}}));
        std::string root = buffer_;
        root.pop_back();
        {
            WatchingFileSystem watch(root);
            LogLines log;
            const std::set<unsigned int> listed = UseEverything(log);
            EXPECT_FALSE(listed.count(2)) << log.All();
            EXPECT_TRUE(listed.count(1) && listed.count(3)) << log.All();
            EXPECT_TRUE(log.HasError("nuv-999")) << log.All();
            KaNuvSnf::BodyFileReader reader;
            EXPECT_FALSE(reader.Open(KaPaxStr::String_t(buffer_ + path), KaPaxStr::String_t(path)));
            const std::vector<std::string> away = watch.Outside();
            EXPECT_TRUE(away.empty()) << away.front();
        }
        ExpectOutsideUntouched();
        std::swap(copy.path, dir_.path);
        buffer_ = dir_.File(written_.sub);
    }
    EXPECT_EQ(written_.requestFile, original);
}

// A body directory or body file replaced by a link to files outside the buffer directory: the
// records are intact, but nothing is read or removed through the links.
TEST_F(SnfForgedStoreTest, LinksInTheBufferLeadNowhereOutsideIt) {
    for (const bool directoryLink : {true, false}) {
        SCOPED_TRACE(directoryLink ? "body directory a link" : "body files links");
        BufferDir copy;
        fs::copy(dir_.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::swap(copy.path, dir_.path);
        buffer_ = dir_.File(written_.sub);
        if (directoryLink) {
            fs::remove_all(buffer_ + "snfd1");
            fs::create_directory_symlink(dir_.File("outside/snfd1"), buffer_ + "snfd1");
        } else {
            for (const auto& [rid, r] : written_.requests) {
                fs::remove(buffer_ + r.file);
                fs::create_symlink(dir_.File("outside/" + r.file), buffer_ + r.file);
            }
        }
        {
            LogLines log;
            UseEverything(log);
            KaNuvSnf::BodyFileReader reader;
            EXPECT_FALSE(reader.Open(KaPaxStr::String_t(buffer_ + "snfd1/snf1"), KaPaxStr::String_t("snfd1/snf1")));
            EXPECT_THROW(KaNuvSnf::FileHandler::OpenBodyStream(KaPaxStr::String_t(buffer_ + "snfd1/snf1"),
                                                               KaPaxStr::String_t("snfd1/snf1")),
                         KaPaxIo::IOException_t);
        }
        ExpectOutsideUntouched();
        std::swap(copy.path, dir_.path);
        buffer_ = dir_.File(written_.sub);
    }
}

// Records read in order next to damaged ones: an intact record between two damaged records, and an
// intact record followed by fewer junk bytes than a record's fixed part (between two records and at
// the end), are all kept; the damage is reported.
TEST_F(SnfForgedStoreTest, IntactRecordsBetweenAndBeforeDamageAreKept) {
    // A body path naming another RID: a record read in order fails (before and now).
    const auto pathBroken = [&](unsigned int rid) {
        KaNuvSnf::SnfRequestRecord r = RecordOf(written_, rid);
        r.path.back() = '7';
        return KaNuvSnf::EncodeRequestRecord(r);
    };
    const auto stateBroken = [&](unsigned int rid) {
        KaNuvSnf::SnfRequestRecord r = RecordOf(written_, rid);
        r.targets[0].second = 0x80;
        return KaNuvSnf::EncodeRequestRecord(r);
    };
    const auto withJunk = [&](unsigned int rid, size_t junk) {
        return KaNuvSnf::EncodeRequestRecord(RecordOf(written_, rid)) + std::string(junk, '\xEE');
    };
    struct Case {
        const char* name;
        std::map<unsigned int, std::string> replace;
        std::set<unsigned int> kept;
    };
    const Case cases[] = {
        {"paths of records 2 and 4 damaged", {{2, pathBroken(2)}, {4, pathBroken(4)}}, {1, 3, 5}},
        {"states of records 2 and 4 damaged", {{2, stateBroken(2)}, {4, stateBroken(4)}}, {1, 3, 5}},
        {"records 2 and 3 damaged", {{2, pathBroken(2)}, {3, stateBroken(3)}}, {1, 4, 5}},
        {"10 junk bytes after record 2", {{2, withJunk(2, 10)}}, {1, 2, 3, 4, 5}},
        {"29 junk bytes after record 2", {{2, withJunk(2, 29)}}, {1, 2, 3, 4, 5}},
        {"1 junk byte after record 2 and 4", {{2, withJunk(2, 1)}, {4, withJunk(4, 1)}}, {1, 2, 3, 4, 5}},
        {"10 junk bytes after the last record", {{5, withJunk(5, 10)}}, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferDir copy;
        fs::copy(dir_.path, copy.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        WriteFile(copy.File(written_.sub + "requests.dat"), WithRecords(written_, c.replace));
        LogLines log;
        KaNuvSnf::SnfStore store(StoreConfig(copy.path));
        const std::vector<unsigned int> keys = Keys(store);
        std::set<unsigned int> listed(keys.begin(), keys.end());
        for (unsigned int rid : c.kept) {
            EXPECT_TRUE(listed.count(rid)) << "request " << rid << "\n" << log.All();
            EXPECT_EQ(StoredBody(store, rid), written_.requests.at(rid).body);
        }
        EXPECT_TRUE(log.HasError("nuv-999")) << log.All();
        for (const auto& [rid, r] : written_.requests)
            EXPECT_EQ(BodyIn(copy.File(written_.sub + r.file), r.file), r.body) << "request " << rid;
    }
}

// A crafted damaged request file: megabytes of fixed parts that claim a megabyte each, and ones
// that pass the fixed checks. The search reads each byte of the file a bounded number of times
// (the old search read a megabyte for each candidate), and the records around it are kept.
TEST_F(SnfForgedStoreTest, CraftedDamageIsSearchedInWorkLinearInTheFileSize) {
    const std::string record1 = KaNuvSnf::EncodeRequestRecord(RecordOf(written_, 1));
    const std::string record2 = KaNuvSnf::EncodeRequestRecord(RecordOf(written_, 2));
    // A fixed part claiming 131,056 targets (a megabyte), one claiming 4,096 whose path is wrong.
    std::string big = Bytes("00 00000003 00000000 00000000 00000000 00 0001FFF0 0000000A 00000004");
    std::string wide = Bytes("00 00000003 00000000 00000000 00000000 00 00001000 0000000A 00000004");
    std::string junk;
    while (junk.size() < 3 * 1024 * 1024) junk += big + Bytes("00000001 00000001") + wide;
    const std::string file =
        written_.requestFile.substr(0, 1) + record1 + junk + std::string(64 * 1024, '\0') + record2;
    WriteFile(buffer_ + "requests.dat", file);
    std::string root = buffer_;
    root.pop_back();
    // Budget: a few passes over the file; past it every read fails (so the old search ends soon).
    WatchingFileSystem watch(root, 8 * file.size());
    Stores stores(buffer_.substr(0, buffer_.size() - 1));
    const std::vector<unsigned int> keys = [&] {
        std::vector<unsigned int> k;
        stores.requests.ForEachRequest([&](unsigned int rid, const auto&) { k.push_back(rid); });
        return k;
    }();
    EXPECT_EQ(keys, (std::vector<unsigned int>{1, 2}));
    EXPECT_LE(watch.BytesRead(), 4 * file.size());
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
