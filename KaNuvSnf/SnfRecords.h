// The records of the two data files as bytes: a request record of "requests.dat" and a target
// record of "targets.dat", written in one piece and read back field by field with every length
// checked against the rest of the file.
#pragma once
#include <cstdint>
#include <string>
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

std::string EncodeRequestRecord(const SnfRequestRecord& r);
std::string EncodeTargetRecord(const SnfTargetRecord& r);

}  // namespace KaNuvSnf
