// A reader of "requests.dat" and "targets.dat" written in Python from the layout alone (marker byte,
// big-endian records, valid bytes, the fall-back to "~") finds what the stores hold: after plain
// work, after a compaction, after a fall-back to the backup copy and after a recovery.
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfStatus;

namespace {

// The script scans each file from byte 1, after the marker. A request record is a 30-byte
// big-endian header (valid, ID, prio, timeout, stamp, keep, target count n, path length p, method
// length m), then n eight-byte targets (uid, state), the path and the method; for example n=2,
// p=1, m=3 gives 30+16+1+3=50 bytes. A later record for the same ID replaces or, when valid is 0,
// drops the earlier one. A truncated tail ends the scan.
const char* const Reader = R"PY(
import struct, sys, os

def load(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None

def pick(directory, name):
    data = load(os.path.join(directory, name))
    backup = load(os.path.join(directory, name + "~"))
    if data and data[0] != 0:
        return data
    if data and data[0] == 0:
        return backup if backup and backup[0] != 0 else b""
    # missing or empty: a consistent backup copy stands in
    return backup if backup and backup[0] != 0 else b""

def requests(buf):
    table = {}
    pos = 1
    while pos + 30 <= len(buf):
        valid, rid, prio, timeout, stamp, keep, n, p, m = struct.unpack(">bIiiibIII", buf[pos:pos + 30])
        end = pos + 30 + 8 * n + p + m
        if end > len(buf):
            break
        if valid != 0 and rid != 0:
            if n > 0:
                targets = [struct.unpack(">Ii", buf[pos + 30 + 8 * i:pos + 38 + 8 * i]) for i in range(n)]
                path = buf[pos + 30 + 8 * n:pos + 30 + 8 * n + p].decode()
                method = buf[pos + 30 + 8 * n + p:end].decode()
                table[rid] = (prio, keep, targets, path, method)
        elif rid != 0:
            table.pop(rid, None)
        pos = end
    return table

def targets(buf):
    table = {}
    pos = 1
    while pos + 17 <= len(buf):
        valid, uid, usage, u, t = struct.unpack(">bIIII", buf[pos:pos + 17])
        end = pos + 17 + u + t
        if end > len(buf):
            break
        if valid == 1 and uid != 0:
            table[uid] = (usage, buf[pos + 17:pos + 17 + u].decode(), buf[pos + 17 + u:end].decode())
        pos = end
    return table

d = sys.argv[1]
uris = targets(pick(d, "targets.dat"))
reqs = requests(pick(d, "requests.dat"))
named = set(uid for r in reqs.values() for uid, state in r[2])
for uid in sorted(uris):
    if uid not in named:
        continue
    usage, uri, tid = uris[uid]
    print("T %d %d %s %s" % (uid, usage, uri, tid or "-"))
for rid in sorted(reqs):
    prio, keep, ts, path, method = reqs[rid]
    print("R %d %d %d %s %s %s" % (rid, prio, keep, path, method,
          " ".join("%d:%d:%s" % (uid, state, uris[uid][1] if uid in uris else "?") for uid, state in ts)))
)PY";

// Writes the script as dir + "-reader.py", beside the buffer directory rather than in it, and runs
// python3 with the directory as its argument. It returns the script's whole stdout; a popen
// failure returns an empty string, which then fails the caller's comparison.
std::string PythonReads(const std::string& dir) {
    const std::string script = dir + "-reader.py";
    WriteFile(script, Reader);
    std::string output;
    FILE* pipe = popen(("/usr/bin/python3 " + script + " " + dir).c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // A nonzero exit status, such as a Python exception inside the script, fails the test here
    // even when the output happens to match.
    EXPECT_EQ(pclose(pipe), 0);
    std::remove(script.c_str());
    return output;
}

// The same lines from the stores' own tables.
std::string Expected(Stores& s) {
    // Builds the script's lines from the stores themselves. Target uids go into a std::set, so the
    // T lines come out in ascending order like sorted(uris). Only uids named by a loaded request
    // are listed, matching the script's `named` filter.
    std::ostringstream out;
    std::set<unsigned int> uids;
    for (unsigned int rid : Rids(s.requests)) {
        KaNuvSnf::SnfRequestStore::RequestData d;
        s.requests.GetRequestData(rid, d);
        for (const auto& t : d.targets) uids.insert(t.uid);
    }
    for (unsigned int uid : uids) {
        KaPaxNet::URI_t uri;
        KaPaxStr::String_t id;
        // A uid the target store does not know gets no T line; in its R entry it shows as "?",
        // like the script.
        if (!s.targets.GetURI(uid, uri, id)) continue;
        // The usage column is the target store's request count for the URI, which the script reads
        // as the record's usage field.
        out << "T " << uid << " " << s.targets.GetRequestCount(uri.ToString()) << " " << uri.ToString().Std() << " "
            << (id.IsEmpty() ? "-" : id.Std()) << "\n";
    }
    // The R lines match the script only if Rids yields request IDs in ascending order, since the
    // script sorts them.
    for (unsigned int rid : Rids(s.requests)) {
        KaNuvSnf::SnfRequestStore::RequestData d;
        s.requests.GetRequestData(rid, d);
        out << "R " << rid << " " << d.prio << " " << (d.keep ? 1 : 0) << " " << d.file.Std() << " "
            << d.method.GetName() << " ";
        for (size_t i = 0; i < d.targets.size(); ++i) {
            KaPaxNet::URI_t uri;
            KaPaxStr::String_t id;
            const bool known = s.targets.GetURI(d.targets[i].uid, uri, id);
            out << (i ? " " : "") << d.targets[i].uid << ":" << static_cast<int>(d.targets[i].status) << ":"
                << (known ? uri.ToString().Std() : "?");
        }
        out << "\n";
    }
    return out.str();
}

// Rewrites both data files whole, so each holds one record per live entry instead of the appended
// history.
void Compact(Stores& s) {
    s.targets.WriteFile();
    s.requests.WriteFile();
}

// Leaves the files with a delivered target status, a finished request, a target renamed to another
// URI with an id, and a request marked true at its sixth argument. Flush(false) then puts all of
// it on disk before the script reads it.
void Work(Stores& s) {
    const unsigned int a = AddRequest(s, {"http://a.example/", "http://b.example/p"}, "x", true, 3);
    AddRequest(s, {"http://b.example/p"}, "y", true, 1, true);
    const unsigned int c = AddRequest(s, {"http://c.example/"});
    bool done = false;
    s.requests.UpdateStatus(a, s.targets.GetUriID(KaPaxNet::URI_t("http://a.example/")), SnfStatus::SNF_DELIVERED,
                            done);
    s.requests.DeliveryDone(c, &s.targets, true);
    unsigned int oldUid = 0;
    s.targets.ChangeUri(KaPaxNet::URI_t("http://b.example/p"), KaPaxNet::URI_t("http://d.example/"), "core-7", true,
                        oldUid);
    s.requests.Flush(false);
}

}  // namespace

// Both sides list the targets the loaded requests name.
TEST(SnfDataFilePythonTest, ReaderFindsWhatTheStoresHold) {
    BufferDir dir;
    std::string afterWork;
    {
        Stores s(dir.path);
        Work(s);
        afterWork = Expected(s);
        // The script reads while the store is still open, so appended records alone must already
        // give the store's view.
        EXPECT_EQ(PythonReads(dir.path), afterWork);
    }
    Stores again(dir.path);
    EXPECT_EQ(Expected(again), afterWork);
    EXPECT_EQ(PythonReads(dir.path), afterWork);
    // Guards against both sides agreeing on a state in which the ChangeUri never took effect.
    EXPECT_NE(afterWork.find("http://d.example/ core-7"), std::string::npos) << afterWork;
}

TEST(SnfDataFilePythonTest, ReaderFindsThemAfterCompaction) {
    BufferDir dir;
    Stores s(dir.path);
    Work(s);
    Compact(s);
    const std::string expected = Expected(s);
    EXPECT_EQ(PythonReads(dir.path), expected);
    Stores again(dir.path);
    EXPECT_EQ(Expected(again), expected);
}

// A rewrite interrupted before its last step: the data file holds marker 0 and the backup copy the
// previous generation. Reader and store both take the copy.
TEST(SnfDataFilePythonTest, ReaderAndStoreFallBackToBackupCopy) {
    // `previous` is taken after one more request and before the second compaction. The test's
    // premise is that this second rewrite leaves that generation in the "~" copies.
    BufferDir dir;
    std::string previous;
    {
        Stores s(dir.path);
        Work(s);
        Compact(s);
        AddRequest(s, {"http://e.example/"});
        previous = Expected(s);
        Compact(s);
    }
    for (const char* name : {"requests.dat", "targets.dat"}) {
        std::string broken = ReadFile(dir.File(name));
        // A marker of 0 is what an unfinished rewrite leaves; the script's pick() then takes the
        // "~" copy when that copy's marker is nonzero.
        broken[0] = 0;
        WriteFile(dir.File(name), broken);
    }
    EXPECT_EQ(PythonReads(dir.path), previous);
    Stores s(dir.path);
    EXPECT_EQ(Expected(s), previous);
    // Run again after the store's start, with the same expected text.
    EXPECT_EQ(PythonReads(dir.path), previous) << "the copy has taken the data file's place";
}

// The data files deleted beside their backup copies: the start restores them, and a pair that
// cannot be read is moved aside while the reader finds an empty store.
TEST(SnfDataFilePythonTest, ReaderFindsRecoveredStores) {
    BufferDir dir;
    std::string previous;
    {
        Stores s(dir.path);
        Work(s);
        Compact(s);
        previous = Expected(s);
        Compact(s);
    }
    // Only the data files go; their "~" copies from the last compaction stay for the start to
    // restore from.
    std::filesystem::remove(dir.File("requests.dat"));
    std::filesystem::remove(dir.File("targets.dat"));
    {
        Stores s(dir.path);
        EXPECT_EQ(Expected(s), previous);
        EXPECT_EQ(PythonReads(dir.path), previous);
    }
    // A single zero byte in both the data file and its copy leaves no usable generation. The store
    // starts with no requests, and the script's pick() yields empty bytes, so it prints no R line.
    WriteFile(dir.File("requests.dat"), std::string(1, '\0'));
    WriteFile(dir.File("requests.dat~"), std::string(1, '\0'));
    Stores s(dir.path);
    EXPECT_EQ(s.requests.Size(), 0u);
    EXPECT_EQ(PythonReads(dir.path).find("R "), std::string::npos);
    AddRequest(s, {"http://f.example/"});
    // A request added after this start reaches a file the script can read again.
    EXPECT_EQ(PythonReads(dir.path), Expected(s));
}
