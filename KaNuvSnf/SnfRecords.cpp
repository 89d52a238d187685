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

bool IsUpperHex(std::string_view digits) {
    if (digits.empty() || digits.size() > 8 || (digits[0] == '0' && digits.size() > 1)) return false;
    for (char ch : digits)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
    return true;
}

uint32_t HexValue(std::string_view digits) {
    uint32_t v = 0;
    for (char ch : digits) v = v * 16 + static_cast<uint32_t>(ch <= '9' ? ch - '0' : ch - 'A' + 10);
    return v;
}

}  // namespace

bool StoreBodyPathRid(std::string_view path, uint32_t& rid) {
    if (!path.starts_with("snfd")) return false;
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || !IsUpperHex(path.substr(4, slash - 4))) return false;
    const std::string_view name = path.substr(slash + 1);
    if (!name.starts_with("snf") || !IsUpperHex(name.substr(3))) return false;
    rid = HexValue(name.substr(3));
    return true;
}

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

// The bytes a record read in order may have past its fixed part; a longer one is damage.
constexpr uint64_t MaxCheckedRestBytes = 1024 * 1024;
// The shortest and longest body path of the store's shape: "snfd1/snf1" up to eight digits each.
constexpr uint32_t MinStoreBodyPathBytes = 10;
constexpr uint32_t MaxStoreBodyPathBytes = 24;
// Bytes of the file held in memory at a time for the checks (more when one record needs more).
constexpr uint64_t ScanWindowBytes = 4 * 1024 * 1024;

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

// A target pair the store writes: a UID, and a state from 0 to 11.
bool PairHolds(const unsigned char* pair) { return GetUInt32(pair) != 0 && GetUInt32(pair + 4) <= 11; }

// Whether `n` pairs from `first` all hold, looked at one by one.
bool PairsHoldEach(const unsigned char* first, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (!PairHolds(first + uint64_t(i) * SnfRequestStore::TargetPairBytes)) return false;
    return true;
}

// Whether a request record whose fixed part `head` passed its checks holds together past it: the
// body path names the record's RID, the method is a token, the pairs hold (`pairsHold`, last: they
// are the longest part). `rest` is what follows the fixed part.
template <class PairsHold>
bool RequestHolds(const unsigned char* head, const unsigned char* rest, PairsHold pairsHold, SnfRequestRecord& r) {
    const uint32_t n = GetUInt32(head + 18);
    const uint32_t p = GetUInt32(head + 22);
    const uint32_t m = GetUInt32(head + 26);
    const unsigned char* path = rest + uint64_t(n) * SnfRequestStore::TargetPairBytes;
    const std::string_view text(reinterpret_cast<const char*>(path), p);
    uint32_t named = 0;
    if (!StoreBodyPathRid(text, named) || named != GetUInt32(head + 1)) return false;
    const unsigned char* method = path + p;
    for (uint32_t i = 0; i < m; ++i)
        if (!IsTokenChar(method[i])) return false;
    if (!pairsHold(rest, n)) return false;
    DecodeRequestHead(head, r);
    r.path.assign(text);
    r.method.assign(reinterpret_cast<const char*>(method), m);
    r.targets.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char* pair = rest + uint64_t(i) * SnfRequestStore::TargetPairBytes;
        r.targets.emplace_back(GetUInt32(pair), static_cast<int32_t>(GetUInt32(pair + 4)));
    }
    r.loaded = r.valid != 0;
    return true;
}

bool UriHolds(const unsigned char* uri, size_t u) {
    if (!NoControls(uri, u, 0x21)) return false;
    // A scheme of letters, then "://" and something after it.
    size_t i = 0;
    while (i < u && ((uri[i] >= 'a' && uri[i] <= 'z') || (uri[i] >= 'A' && uri[i] <= 'Z'))) ++i;
    return i > 0 && i + 3 < u && uri[i] == ':' && uri[i + 1] == '/' && uri[i + 2] == '/';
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
    // The fixed fields: valid and keep bytes 0 or 1, a RID, lengths a record of the store has.
    static bool HeadHolds(const unsigned char* h, bool found) {
        if (h[0] > 1 || GetUInt32(h + 1) == 0 || h[17] > 1) return false;
        const uint32_t n = GetUInt32(h + 18);
        const uint32_t p = GetUInt32(h + 22);
        const uint32_t m = GetUInt32(h + 26);
        if (p < MinStoreBodyPathBytes || p > MaxStoreBodyPathBytes || m == 0 || m > SnfRequestStore::MaxMethodBytes)
            return false;
        return found ? n >= 1 && n <= MaxFoundRecordTargets : RestOf(h) <= MaxCheckedRestBytes;
    }
    template <class PairsHold>
    static bool Holds(const unsigned char* h, const unsigned char* rest, PairsHold pairsHold, Record& r) {
        return RequestHolds(h, rest, pairsHold, r);
    }
    // What an append cut short shows of its fixed part.
    static bool CutShortHead(const unsigned char* h, size_t have) {
        if (have >= 1 && h[0] > 1) return false;
        if (have >= 5 && GetUInt32(h + 1) == 0) return false;
        if (have >= 18 && h[17] > 1) return false;
        if (have >= HeadBytes && !HeadHolds(h, false)) return false;
        return true;
    }
};

struct TargetKind {
    using Record = SnfTargetRecord;
    static constexpr uint32_t HeadBytes = TargetRecordHeaderBytes;
    static constexpr uint32_t LengthFields[] = {9, 13};
    static constexpr uint32_t LengthScale[] = {1, 1};
    static uint64_t RestOf(const unsigned char* h) { return uint64_t(GetUInt32(h + 9)) + GetUInt32(h + 13); }
    // Valid byte 0 or 1, a UID unless voided, a count and lengths a record of the store has.
    static bool HeadHolds(const unsigned char* h, bool) {
        if (h[0] > 1 || (GetUInt32(h + 1) == 0 && h[0] != 0) || GetUInt32(h + 5) > MaxFoundTargetUsage) return false;
        const uint32_t u = GetUInt32(h + 9);
        return u != 0 && u <= MaxTargetUriBytes && GetUInt32(h + 13) <= MaxTargetIdBytes;
    }
    template <class PairsHold>
    static bool Holds(const unsigned char* h, const unsigned char* rest, PairsHold, Record& r) {
        const uint32_t u = GetUInt32(h + 9);
        const uint32_t t = GetUInt32(h + 13);
        if (!UriHolds(rest, u) || !NoControls(rest + u, t, 0x20)) return false;
        r = SnfTargetRecord();
        r.valid = static_cast<signed char>(h[0]);
        r.uid = GetUInt32(h + 1);
        r.usage = GetUInt32(h + 5);
        r.uri.assign(reinterpret_cast<const char*>(rest), u);
        r.targetId.assign(reinterpret_cast<const char*>(rest + u), t);
        r.loaded = r.valid == 1 && r.uid != 0;
        return true;
    }
    static bool CutShortHead(const unsigned char* h, size_t have) {
        if (have >= 1 && h[0] > 1) return false;
        if (have >= HeadBytes && !HeadHolds(h, false)) return false;
        return true;
    }
};

// Part of the file in memory: every check looks at the bytes in place, and a search after damage
// reads each byte of the file a bounded number of times.
class ScanWindow {
public:
    explicit ScanWindow(SnfRecordCursor& c) : c_(c), end_(c.End()) {}

    // The `n` bytes at `pos`; null when the file ends before them (or can no longer be read).
    const unsigned char* Get(uint64_t pos, uint64_t n) {
        if (pos > end_ || n > end_ - pos) return nullptr;
        if (pos < base_ || pos + n > base_ + bytes_.size()) {
            const uint64_t want = std::min(std::max(n, ScanWindowBytes), end_ - pos);
            bytes_.resize(want);
            c_.MoveTo(pos);
            if (!c_.Read(bytes_.data(), want)) {
                bytes_.clear();
                base_ = 0;
                return nullptr;
            }
            base_ = pos;
            runs_.clear();
        }
        return bytes_.data() + (pos - base_);
    }

    // Whether the `n` pairs from `first` (in the window) all hold, with each pair of the window
    // looked at once however many candidate records share it.
    bool PairsHold(const unsigned char* first, uint32_t n) {
        if (n > MaxFoundRecordTargets) return PairsHoldEach(first, n);
        if (runs_.empty()) {
            // The number of holding pairs in a row from each offset, counted from the end.
            runs_.assign(bytes_.size() + SnfRequestStore::TargetPairBytes, 0);
            for (size_t x = bytes_.size(); x-- > 0;) {
                if (x + SnfRequestStore::TargetPairBytes > bytes_.size() || !PairHolds(bytes_.data() + x)) continue;
                const uint32_t after = runs_[x + SnfRequestStore::TargetPairBytes];
                runs_[x] = static_cast<uint16_t>(std::min<uint32_t>(after + 1, MaxFoundRecordTargets));
            }
        }
        return runs_[static_cast<size_t>(first - bytes_.data())] >= n;
    }

private:
    SnfRecordCursor& c_;
    const uint64_t end_;
    uint64_t base_ = 0;
    std::vector<unsigned char> bytes_;
    std::vector<uint16_t> runs_;
};

template <class Kind>
class Scanner {
public:
    using Record = typename Kind::Record;

    Scanner(SnfRecordCursor& c) : c_(c), end_(c.End()), window_(c) {}

    // The record at `pos`, checked as one read in sequence or as one `found` after damage (the
    // same marks; a found one names fewer targets); its end in `next`. The fixed fields are
    // checked first, and the rest is looked at only as far as its own counts reach.
    bool At(uint64_t pos, bool found, Record& r, uint64_t& next) {
        const unsigned char* h = window_.Get(pos, Kind::HeadBytes);
        if (!h || !Kind::HeadHolds(h, found)) return false;
        const uint64_t size = Kind::HeadBytes + Kind::RestOf(h);
        h = window_.Get(pos, size);
        if (!h) return false;
        const bool holds =
            found ? Kind::Holds(
                        h, h + Kind::HeadBytes,
                        [&](const unsigned char* first, uint32_t n) { return window_.PairsHold(first, n); }, r)
                  : Kind::Holds(h, h + Kind::HeadBytes, PairsHoldEach, r);
        if (!holds) return false;
        r.offset = pos;
        next = pos + size;
        return true;
    }

    // The first position from `from` where a record is found (into `r`, its end in `next`), or the end.
    uint64_t FindNext(uint64_t from, Record& r, uint64_t& next) {
        for (uint64_t q = from; q + Kind::HeadBytes <= end_; ++q)
            if (At(q, true, r, next)) return q;
        return end_;
    }

    // Whether the bytes from `pos` to the end are an append that did not finish: the fixed part (as
    // far as it goes) is one the store writes, the lengths reach past the end, and no single length
    // field told otherwise would make the bytes a whole record.
    bool CutShort(uint64_t pos) {
        const uint64_t have = end_ - pos;
        if (have > Kind::HeadBytes + MaxCheckedRestBytes) return false;
        const unsigned char* tail = window_.Get(pos, have);
        if (!tail || !Kind::CutShortHead(tail, have)) return false;
        if (have < Kind::HeadBytes) return true;
        if (Kind::RestOf(tail) <= have - Kind::HeadBytes) return false;
        const uint64_t restHave = have - Kind::HeadBytes;
        Record r;
        for (size_t i = 0; i < std::size(Kind::LengthFields); ++i) {
            const uint32_t at = Kind::LengthFields[i];
            const uint64_t others = Kind::RestOf(tail) - uint64_t(GetUInt32(tail + at)) * Kind::LengthScale[i];
            if (others > restHave || (restHave - others) % Kind::LengthScale[i] != 0) continue;
            const uint64_t value = (restHave - others) / Kind::LengthScale[i];
            if (value > 0xFFFFFFFFu) continue;
            unsigned char head[Kind::HeadBytes];
            std::copy(tail, tail + Kind::HeadBytes, head);
            std::string bytes;
            PutUInt32(bytes, static_cast<uint32_t>(value));
            std::copy(bytes.begin(), bytes.end(), head + at);
            if (Kind::HeadHolds(head, false) && Kind::Holds(head, tail + Kind::HeadBytes, PairsHoldEach, r))
                return false;
        }
        return true;
    }

    void Run(const std::function<void(const Record&)>& take, SnfScan& scan) {
        uint64_t pos = c_.Position();
        Record r;
        while (pos < end_) {
            uint64_t next = 0;
            if (At(pos, false, r, next)) {
                take(r);
                pos = next;
                continue;
            }
            const uint64_t q = FindNext(pos + 1, r, next);
            if (q == end_ && CutShort(pos)) {
                scan.cutShortAt = pos;
                break;
            }
            // A record found after the damaged bytes is taken whatever comes after it; the bytes
            // before it are damage, and so are any after an intact record that no record begins.
            scan.damaged.push_back(SnfDamage{pos, q});
            if (q == end_) {
                pos = end_;
                break;
            }
            take(r);
            pos = next;
        }
        c_.MoveTo(pos);
    }

private:
    SnfRecordCursor& c_;
    const uint64_t end_;
    ScanWindow window_;
};

}  // namespace

void ScanRequestRecords(SnfRecordCursor& c, const std::function<void(const SnfRequestRecord&)>& take, SnfScan& scan) {
    Scanner<RequestKind>(c).Run(take, scan);
}

void ScanTargetRecords(SnfRecordCursor& c, const std::function<void(const SnfTargetRecord&)>& take, SnfScan& scan) {
    Scanner<TargetKind>(c).Run(take, scan);
}

void FindSelfNamedRids(const RandomAccessFile& file, uint64_t length, uint64_t begin, uint64_t end,
                       const std::function<void(uint32_t rid)>& found) {
    // "snfd0/snf1" up to eight hexadecimal digits in each number.
    constexpr uint32_t ShortestPathBytes = 10;
    constexpr uint32_t LongestPathBytes = 4 + 8 + 1 + 3 + 8;
    // Two cursors, each moving forward through the file but for a bounded step back, so that
    // neither reads its window again for every position.
    SnfRecordCursor heads(file, begin, length);
    SnfRecordCursor paths(file, begin, length);
    for (uint64_t at = begin; at < end; ++at) {
        unsigned char h[SnfRequestStore::RecordHeaderBytes];
        heads.MoveTo(at);
        if (!heads.Read(h, sizeof h)) return;
        const uint32_t rid = GetUInt32(h + 1);
        const uint32_t n = GetUInt32(h + 18);
        const uint32_t p = GetUInt32(h + 22);
        if (rid == 0 || n > MaxFoundRecordTargets || p < ShortestPathBytes || p > LongestPathBytes) continue;
        char path[LongestPathBytes];
        paths.MoveTo(at + sizeof h + uint64_t(n) * SnfRequestStore::TargetPairBytes);
        if (!paths.Read(path, p)) continue;
        uint32_t named = 0;
        if (StoreBodyPathRid(std::string_view(path, p), named) && named == rid) found(rid);
    }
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
