#include "KaNuvSnf/SnfRecords.h"
#include <algorithm>
#include <iterator>
#include <string_view>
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

// The fixed fields of a request record's head into `r`, its targets, path and method emptied. The
// record's buffers are kept: a file read record by record allocates them once.
void DecodeRequestHead(const unsigned char* h, SnfRequestRecord& r) {
    r.targets.clear();
    r.path.clear();
    r.method.clear();
    r.loaded = false;
    r.valid = static_cast<signed char>(h[0]);
    r.rid = GetUInt32(h + 1);
    r.prio = Int32At(h + 5);
    r.timeout = Int32At(h + 9);
    r.timestamp = Int32At(h + 13);
    r.keep = static_cast<signed char>(h[17]);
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
    DecodeRequestHead(h, r);
    r.offset = start;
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

namespace {

// A record read into memory to be checked: its fixed part and the rest, as the file holds them.
struct RawRecord {
    std::vector<unsigned char> bytes;
};

// The bytes a record's rest may be read into memory for its checks; a longer one that is not to be
// loaded is stepped over unread, as before.
constexpr uint64_t MaxCheckedRestBytes = 1024 * 1024;

bool IsTokenChar(unsigned char ch) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) return true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p)
        if (ch == static_cast<unsigned char>(*p)) return true;
    return false;
}

bool NoControls(const unsigned char* p, size_t n, unsigned char lowest) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < lowest || p[i] == 0x7F) return false;
    return true;
}

bool IsUpperHex(std::string_view digits) {
    if (digits.empty() || digits.size() > 8 || digits[0] == '0') return false;
    for (char ch : digits)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
    return true;
}

// A body path of the store's shape, "snfd<X>/snf<X>", and the RID its name gives.
bool StorePathRid(std::string_view path, uint32_t& rid) {
    if (!path.starts_with("snfd")) return false;
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || !IsUpperHex(path.substr(4, slash - 4))) return false;
    const std::string_view name = path.substr(slash + 1);
    if (!name.starts_with("snf") || !IsUpperHex(name.substr(3))) return false;
    rid = static_cast<uint32_t>(std::stoul(std::string(name.substr(3)), nullptr, 16));
    return true;
}

// Whether a request record's fields hold together; `found` asks for every mark of the store's own
// records (a record found after damaged bytes). `head` is the fixed part, `rest` what follows.
bool RequestHolds(const unsigned char* head, const unsigned char* rest, bool found, SnfRequestRecord& r) {
    const uint32_t n = GetUInt32(head + 18);
    const uint32_t p = GetUInt32(head + 22);
    const uint32_t m = GetUInt32(head + 26);
    DecodeRequestHead(head, r);
    if (found && (head[0] > 1 || r.rid == 0 || head[17] > 1 || n == 0 || n > MaxFoundRecordTargets || p == 0 || m == 0))
        return false;
    if (p > SnfRequestStore::MaxBodyPathBytes || m > SnfRequestStore::MaxMethodBytes) return false;
    const unsigned char* pairs = rest;
    const unsigned char* path = rest + uint64_t(n) * SnfRequestStore::TargetPairBytes;
    const unsigned char* method = path + p;
    if (!NoControls(path, p, 0x20)) return false;
    for (uint32_t i = 0; i < m; ++i)
        if (!IsTokenChar(method[i])) return false;
    r.path.assign(reinterpret_cast<const char*>(path), p);
    r.method.assign(reinterpret_cast<const char*>(method), m);
    // A path of the store's shape names its own request: one that names another RID was changed.
    uint32_t named = 0;
    const bool storeShape = StorePathRid(r.path, named);
    if (found && !storeShape) return false;
    if (storeShape && r.rid != 0 && named != r.rid) return false;
    r.targets.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t uid = GetUInt32(pairs + 8 * uint64_t(i));
        const int32_t state = static_cast<int32_t>(GetUInt32(pairs + 8 * uint64_t(i) + 4));
        if (found && (uid == 0 || state < 0 || state > 11)) return false;
        r.targets.emplace_back(uid, state);
    }
    r.loaded = r.valid != 0 && r.rid != 0;
    return true;
}

bool UriHolds(const unsigned char* uri, size_t u, bool found) {
    if (!NoControls(uri, u, 0x21)) return false;
    if (!found) return true;
    // A scheme of letters, then "://" and something after it.
    size_t i = 0;
    while (i < u && ((uri[i] >= 'a' && uri[i] <= 'z') || (uri[i] >= 'A' && uri[i] <= 'Z'))) ++i;
    if (i == 0 || i + 3 >= u || uri[i] != ':' || uri[i + 1] != '/' || uri[i + 2] != '/') return false;
    for (size_t k = 0; k < u; ++k)
        if (uri[k] > 0x7E) return false;
    return true;
}

bool TargetHolds(const unsigned char* head, const unsigned char* rest, bool found, SnfTargetRecord& r) {
    const uint32_t u = GetUInt32(head + 9);
    const uint32_t t = GetUInt32(head + 13);
    r = SnfTargetRecord();
    r.valid = static_cast<signed char>(head[0]);
    r.uid = GetUInt32(head + 1);
    r.usage = GetUInt32(head + 5);
    if (found && (head[0] > 1 || (r.uid == 0 && head[0] != 0) || r.usage > MaxFoundTargetUsage || u == 0)) return false;
    if (u > MaxTargetUriBytes || t > MaxTargetIdBytes) return false;
    const bool wanted = r.valid == 1 && r.uid != 0;
    if ((wanted || found) && u == 0) return false;
    if (!UriHolds(rest, u, found) || !NoControls(rest + u, t, 0x20)) return false;
    r.uri.assign(reinterpret_cast<const char*>(rest), u);
    r.targetId.assign(reinterpret_cast<const char*>(rest + u), t);
    r.loaded = wanted;
    return true;
}

struct RequestKind {
    using Record = SnfRequestRecord;
    static constexpr uint32_t HeadBytes = SnfRequestStore::RecordHeaderBytes;
    // The length fields a damaged byte may have changed, by their offsets in the fixed part.
    static constexpr uint32_t LengthFields[] = {18, 22, 26};
    static constexpr uint32_t LengthScale[] = {SnfRequestStore::TargetPairBytes, 1, 1};
    static uint64_t RestOf(const unsigned char* h) {
        return uint64_t(GetUInt32(h + 18)) * SnfRequestStore::TargetPairBytes + GetUInt32(h + 22) + GetUInt32(h + 26);
    }
    static bool Small(const unsigned char* h) {
        return GetUInt32(h + 22) <= SnfRequestStore::MaxBodyPathBytes &&
               GetUInt32(h + 26) <= SnfRequestStore::MaxMethodBytes;
    }
    static bool Wanted(const unsigned char* h) { return h[0] != 0 && GetUInt32(h + 1) != 0; }
    static bool Holds(const unsigned char* h, const unsigned char* rest, bool found, Record& r) {
        return RequestHolds(h, rest, found, r);
    }
    // What an append cut short shows of its fixed part.
    static bool CutShortHead(const unsigned char* h, size_t have) {
        if (have >= 1 && h[0] > 1) return false;
        if (have >= 5 && GetUInt32(h + 1) == 0) return false;
        if (have >= 18 && h[17] > 1) return false;
        if (have >= HeadBytes && (GetUInt32(h + 18) > MaxFoundRecordTargets || !Small(h))) return false;
        return true;
    }
};

struct TargetKind {
    using Record = SnfTargetRecord;
    static constexpr uint32_t HeadBytes = TargetRecordHeaderBytes;
    static constexpr uint32_t LengthFields[] = {9, 13};
    static constexpr uint32_t LengthScale[] = {1, 1};
    static uint64_t RestOf(const unsigned char* h) { return uint64_t(GetUInt32(h + 9)) + GetUInt32(h + 13); }
    static bool Small(const unsigned char* h) {
        return GetUInt32(h + 9) <= MaxTargetUriBytes && GetUInt32(h + 13) <= MaxTargetIdBytes;
    }
    static bool Wanted(const unsigned char* h) { return h[0] == 1 && GetUInt32(h + 1) != 0; }
    static bool Holds(const unsigned char* h, const unsigned char* rest, bool found, Record& r) {
        return TargetHolds(h, rest, found, r);
    }
    static bool CutShortHead(const unsigned char* h, size_t have) {
        if (have >= 1 && h[0] > 1) return false;
        if (have >= 5 && GetUInt32(h + 1) == 0) return false;
        if (have >= HeadBytes && !Small(h)) return false;
        return true;
    }
};

template <class Kind>
class Scanner {
public:
    using Record = typename Kind::Record;

    Scanner(SnfRecordCursor& c) : c_(c), end_(c.End()) {}

    // The record at `pos`, checked as one read in sequence or as one `found` after damage; its end
    // in `next`.
    bool At(uint64_t pos, bool found, Record& r, uint64_t& next) {
        unsigned char h[Kind::HeadBytes];
        c_.MoveTo(pos);
        if (!c_.Read(h, sizeof h)) return false;
        const uint64_t rest = Kind::RestOf(h);
        if (rest > c_.Remaining()) return false;
        next = pos + Kind::HeadBytes + rest;
        if (!Kind::Small(h) || rest > MaxCheckedRestBytes) {
            // Stepped over unread, as a record that is not loaded always was.
            if (found || Kind::Wanted(h)) return false;
            r = Record();
            r.offset = pos;
            r.valid = static_cast<signed char>(h[0]);
            return true;
        }
        buffer_.resize(rest);
        if (rest > 0 && !c_.Read(buffer_.data(), rest)) return false;
        if (!Kind::Holds(h, buffer_.data(), found, r)) return false;
        r.offset = pos;
        return true;
    }

    // A record found at `pos` after damaged bytes: every mark holds, and what follows is a record
    // read in sequence, a cut-short append or the end.
    bool FoundAt(uint64_t pos, Record& r) {
        uint64_t next = 0;
        if (!At(pos, true, r, next)) return false;
        if (next == end_) return true;
        Record after;
        uint64_t afterNext = 0;
        return At(next, false, after, afterNext) || CutShort(next);
    }

    // The first position after `from` where a record is found, or the end.
    uint64_t FindNext(uint64_t from) {
        Record r;
        unsigned char b[1];
        for (uint64_t q = from; q < end_; ++q) {
            c_.MoveTo(q);
            // Valid bytes are 0 or 1 in every record that can be found.
            if (!c_.Read(b, 1) || b[0] > 1) continue;
            if (FoundAt(q, r)) return q;
        }
        return end_;
    }

    // Whether the bytes from `pos` to the end are an append that did not finish: the fixed part (as
    // far as it goes) is one the store writes, the lengths reach past the end, and no single length
    // field told otherwise would make the bytes a whole record.
    bool CutShort(uint64_t pos) {
        const uint64_t have = end_ - pos;
        if (have > Kind::HeadBytes + MaxCheckedRestBytes) return false;
        std::vector<unsigned char> tail(have);
        c_.MoveTo(pos);
        if (have > 0 && !c_.Read(tail.data(), have)) return false;
        if (!Kind::CutShortHead(tail.data(), have)) return false;
        if (have < Kind::HeadBytes) return true;
        if (Kind::RestOf(tail.data()) <= have - Kind::HeadBytes) return false;
        const uint64_t restHave = have - Kind::HeadBytes;
        Record r;
        for (size_t i = 0; i < std::size(Kind::LengthFields); ++i) {
            const uint32_t at = Kind::LengthFields[i];
            const uint64_t others =
                Kind::RestOf(tail.data()) - uint64_t(GetUInt32(tail.data() + at)) * Kind::LengthScale[i];
            if (others > restHave || (restHave - others) % Kind::LengthScale[i] != 0) continue;
            std::vector<unsigned char> head(tail.begin(), tail.begin() + Kind::HeadBytes);
            const uint64_t value = (restHave - others) / Kind::LengthScale[i];
            if (value > 0xFFFFFFFFu) continue;
            std::string bytes;
            PutUInt32(bytes, static_cast<uint32_t>(value));
            std::copy(bytes.begin(), bytes.end(), head.begin() + at);
            if (Kind::Holds(head.data(), tail.data() + Kind::HeadBytes, true, r)) return false;
        }
        return true;
    }

    void Run(const std::function<void(const Record&)>& take, SnfScan& scan) {
        uint64_t pos = c_.Position();
        Record held;
        bool holding = false;
        Record r;
        while (pos < end_) {
            uint64_t next = 0;
            if (At(pos, false, r, next)) {
                if (holding) take(held);
                held = r;
                holding = true;
                pos = next;
                continue;
            }
            const uint64_t q = FindNext(pos + 1);
            if (q == end_ && CutShort(pos)) {
                scan.cutShortAt = pos;
                break;
            }
            uint64_t from = pos;
            // Too few bytes between the record before and the next one for a record of their own:
            // the record before told a length that was changed.
            if (holding && q - pos < Kind::HeadBytes) {
                from = held.offset;
                holding = false;
            }
            scan.damaged.push_back(SnfDamage{from, q});
            pos = q;
        }
        if (holding) take(held);
        c_.MoveTo(pos);
    }

private:
    SnfRecordCursor& c_;
    const uint64_t end_;
    std::vector<unsigned char> buffer_;
};

}  // namespace

void ScanRequestRecords(SnfRecordCursor& c, const std::function<void(const SnfRequestRecord&)>& take, SnfScan& scan) {
    Scanner<RequestKind>(c).Run(take, scan);
}

void ScanTargetRecords(SnfRecordCursor& c, const std::function<void(const SnfTargetRecord&)>& take, SnfScan& scan) {
    Scanner<TargetKind>(c).Run(take, scan);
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
