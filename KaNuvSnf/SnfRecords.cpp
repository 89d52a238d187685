#include "KaNuvSnf/SnfRecords.h"
#include "KaNuvSnf/SnfRequestStore.h"

namespace KaNuvSnf {

namespace {

int32_t Int32At(const unsigned char* p) { return static_cast<int32_t>(GetUInt32(p)); }

// The fixed part of a record into `h`, and the length of the rest, which `restOf` reads from it.
// False, with the cursor back at the record's start, when the file ends inside the record.
template <size_t N, class RestOf>
bool ReadHead(SnfRecordCursor& c, unsigned char (&h)[N], RestOf restOf, uint64_t& start, uint64_t& rest) {
    start = c.Position();
    if (!c.Read(h, N)) return false;
    rest = restOf(h);
    if (rest <= c.Remaining()) return true;
    c.Rewind(start);
    return false;
}

}  // namespace

bool ReadRequestRecord(SnfRecordCursor& c, SnfRequestRecord& r) {
    unsigned char h[SnfRequestStore::RecordHeaderBytes];
    uint64_t start = 0;
    uint64_t rest = 0;
    auto restOf = [](const unsigned char* head) {
        return uint64_t(GetUInt32(head + 18)) * SnfRequestStore::TargetPairBytes + GetUInt32(head + 22) +
               GetUInt32(head + 26);
    };
    if (!ReadHead(c, h, restOf, start, rest)) return false;
    const uint32_t n = GetUInt32(h + 18);
    const uint32_t p = GetUInt32(h + 22);
    const uint32_t m = GetUInt32(h + 26);
    // The record's buffers are kept: a file read record by record allocates them once.
    r.targets.clear();
    r.path.clear();
    r.method.clear();
    r.loaded = false;
    r.offset = start;
    r.valid = static_cast<signed char>(h[0]);
    r.rid = GetUInt32(h + 1);
    r.prio = Int32At(h + 5);
    r.timeout = Int32At(h + 9);
    r.timestamp = Int32At(h + 13);
    r.keep = static_cast<signed char>(h[17]);
    const bool wanted = r.valid != 0 && r.rid != 0;
    if (!wanted || p > SnfRequestStore::MaxBodyPathBytes || m > SnfRequestStore::MaxMethodBytes) {
        c.Skip(rest);
        return true;
    }
    r.targets.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char pair[SnfRequestStore::TargetPairBytes];
        c.Read(pair, sizeof pair);
        r.targets.emplace_back(GetUInt32(pair), Int32At(pair + 4));
    }
    r.path.resize(p);
    c.Read(r.path.data(), p);
    r.method.resize(m);
    c.Read(r.method.data(), m);
    r.loaded = true;
    return true;
}

bool ReadTargetRecord(SnfRecordCursor& c, SnfTargetRecord& r) {
    unsigned char h[TargetRecordHeaderBytes];
    uint64_t start = 0;
    uint64_t rest = 0;
    auto restOf = [](const unsigned char* head) { return uint64_t(GetUInt32(head + 9)) + GetUInt32(head + 13); };
    if (!ReadHead(c, h, restOf, start, rest)) return false;
    const uint32_t u = GetUInt32(h + 9);
    const uint32_t t = GetUInt32(h + 13);
    r = SnfTargetRecord();
    r.offset = start;
    r.valid = static_cast<signed char>(h[0]);
    r.uid = GetUInt32(h + 1);
    r.usage = GetUInt32(h + 5);
    if (r.valid != 1 || r.uid == 0 || u > MaxTargetUriBytes || t > MaxTargetIdBytes) {
        c.Skip(rest);
        return true;
    }
    r.uri.resize(u);
    c.Read(r.uri.data(), u);
    r.targetId.resize(t);
    c.Read(r.targetId.data(), t);
    r.loaded = true;
    return true;
}

std::string EncodeRequestRecord(const SnfRequestRecord& r) {
    std::string out;
    out.reserve(SnfRequestStore::RecordHeaderBytes + r.targets.size() * SnfRequestStore::TargetPairBytes +
                r.path.size() + r.method.size());
    PutInt8(out, r.valid);
    PutUInt32(out, r.rid);
    PutInt32(out, r.prio);
    PutInt32(out, r.timeout);
    PutInt32(out, r.timestamp);
    PutInt8(out, r.keep);
    PutUInt32(out, static_cast<uint32_t>(r.targets.size()));
    PutUInt32(out, static_cast<uint32_t>(r.path.size()));
    PutUInt32(out, static_cast<uint32_t>(r.method.size()));
    for (const auto& [uid, state] : r.targets) {
        PutUInt32(out, uid);
        PutInt32(out, state);
    }
    out += r.path;
    out += r.method;
    return out;
}

std::string EncodeTargetRecord(const SnfTargetRecord& r) {
    std::string out;
    out.reserve(TargetRecordHeaderBytes + r.uri.size() + r.targetId.size());
    PutInt8(out, r.valid);
    PutUInt32(out, r.uid);
    PutUInt32(out, r.usage);
    PutUInt32(out, static_cast<uint32_t>(r.uri.size()));
    PutUInt32(out, static_cast<uint32_t>(r.targetId.size()));
    out += r.uri;
    out += r.targetId;
    return out;
}

}  // namespace KaNuvSnf
