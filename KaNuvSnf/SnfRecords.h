// The records of the two data files as bytes: a request record of "requests.dat" and a target
// record of "targets.dat", written in one piece and read back field by field with every length
// checked against the rest of the file.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "KaNuvSnf/SnfRecordCursor.h"

namespace KaNuvSnf {

struct SnfRequestRecord {
    uint64_t offset = 0;
    signed char valid = 0;
    uint32_t rid = 0;
    int32_t prio = 0;
    int32_t timeout = 0;
    int32_t timestamp = 0;
    signed char keep = 0;
    // UID and state of each target, in order.
    std::vector<std::pair<uint32_t, int32_t>> targets;
    std::string path;
    std::string method;
    // The fields past the header were read: the record is valid, names a RID and keeps the limits.
    bool loaded = false;
};

struct SnfTargetRecord {
    uint64_t offset = 0;
    signed char valid = 0;
    uint32_t uid = 0;
    uint32_t usage = 0;
    std::string uri;
    std::string targetId;
    bool loaded = false;
};

// Longest URI and target ID a target record may carry to be loaded.
constexpr uint32_t MaxTargetUriBytes = 64 * 1024;
constexpr uint32_t MaxTargetIdBytes = 64 * 1024;
// The fixed part of a target record.
constexpr uint32_t TargetRecordHeaderBytes = 17;

// The next record at the cursor. False when the rest of the file holds no whole record; the
// cursor then stays at the record's start. A whole record that is not loaded is stepped over.
bool ReadRequestRecord(SnfRecordCursor& c, SnfRequestRecord& r);
bool ReadTargetRecord(SnfRecordCursor& c, SnfTargetRecord& r);

// Most targets a request record found after damaged bytes may name: such a record must show that
// it is one the store wrote, and every field it has is checked.
constexpr uint32_t MaxFoundRecordTargets = 4096;
// The highest usage count a target record found after damaged bytes may carry.
constexpr uint32_t MaxFoundTargetUsage = 1u << 24;

// Bytes of a data file [begin, end) that hold no record that could be read.
struct SnfDamage {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// What a read of a whole data file found besides its records.
struct SnfScan {
    std::vector<SnfDamage> damaged;
    // Where a record cut short by the end of the file begins (an append that did not finish); 0 for none.
    uint64_t cutShortAt = 0;
};

// Whether `path` is a body path of the store's own shape, "snfd<X>/snf<Y>" (upper-case hexadecimal
// without leading zeros, at most eight digits each), and the request ID <Y> it names. A path of
// any other shape never names a body: it could lead out of the buffer directory.
bool StoreBodyPathRid(std::string_view path, uint32_t& rid);

// Reads every record from the cursor's position to the end and hands each one whose fields hold
// together to `take`, in file order. Every record, read in order or found after damage, must show
// every mark of the store's own records (valid and keep bytes 0 or 1, a RID, a body path of the
// store's shape naming that RID, a method that is a token, UIDs and states that are ones); one that
// does not is damage. After damage the next record is looked for byte by byte, the fixed fields
// first, and the first that shows every mark (and names at most MaxFoundRecordTargets targets) is
// taken, whatever follows it. A cut-short last record is not damage.
void ScanRequestRecords(SnfRecordCursor& c, const std::function<void(const SnfRequestRecord&)>& take, SnfScan& scan);
void ScanTargetRecords(SnfRecordCursor& c, const std::function<void(const SnfTargetRecord&)>& take, SnfScan& scan);

// Calls `found` with the RID of each request record that may begin in [begin, end) of `file` (of
// `length` bytes) and whose body path, of the store's shape, names its own RID: a record the scan
// could not take for damage elsewhere in it still tells which ID it held. Every position is tried,
// each in bounded work.
void FindSelfNamedRids(const RandomAccessFile& file, uint64_t length, uint64_t begin, uint64_t end,
                       const std::function<void(uint32_t rid)>& found);

std::string EncodeRequestRecord(const SnfRequestRecord& r);
std::string EncodeTargetRecord(const SnfTargetRecord& r);

}  // namespace KaNuvSnf
