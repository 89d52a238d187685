// The distinct targets of the buffered requests: each target URI with the target ID its server must
// present and the number of request targets that name it, under a small key (the UID), in a table
// ordered by UID and in the data file "targets.dat".
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include "KaNuvSnf/UIntList.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvSnf {

class SnfDataFile;
class SnfRequestStore;

class SnfTargetStore {
public:
    SnfTargetStore();
    ~SnfTargetStore();
    SnfTargetStore(const SnfTargetStore&) = delete;
    SnfTargetStore& operator=(const SnfTargetStore&) = delete;

    // Opens "targets.dat" in the buffer directory (created when missing); reads nothing.
    void Initialize(const KaPaxStr::String_t& bufferPath);

    unsigned int AddURI(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& targetID);
    // Writes the valid byte of a target whose first request is complete. A record not yet known to
    // be valid on disk is remembered until a flush: FlushValidFlags then syncs it before the request
    // that names it is marked valid.
    void SetValidFlag(unsigned int uid);
    // Flushes when a valid byte written by SetValidFlag is not yet synced; otherwise nothing (no
    // sync is needed then for the requests that name those targets). A failure passes on.
    void FlushValidFlags();
    void DecreaseNumOfRequests(unsigned int uid);
    unsigned int GetUriID(const KaPaxNet::URI_t& uri) const;
    bool GetURI(unsigned int uid, KaPaxNet::URI_t& uri, KaPaxStr::String_t& targetID) const;
    bool GetURI(const KaPaxStr::String_t& pattern, KaPaxNet::URI_t& uri);
    bool GetTargetID(unsigned int uid, KaPaxStr::String_t& targetID) const;
    bool IsTargetInBuffer(const KaPaxStr::String_t& target) const;
    unsigned int GetRequestCount(const KaPaxStr::String_t& pattern) const;
    // Cancels every buffered request to the targets `pattern` matches; the RIDs finished thereby.
    UIntList Cancel(const KaPaxStr::String_t& pattern, SnfRequestStore* requests);
    unsigned int ChangeUri(const KaPaxNet::URI_t& oldUri, const KaPaxNet::URI_t& newUri,
                           const KaPaxStr::String_t& targetID, bool setTargetID, unsigned int& oldUid);
    // Rebuilds the table from the file, recovery at start included. Damaged bytes are reported,
    // kept in a copy beside the store, and the records after them read.
    void ReadFile();
    // Whether the last read may have lost the record of target `uid`: a copy of the data file with
    // bytes that could not be read lies beside it, the file holds a record of that UID that was not
    // loaded though its count was not 0, or a target was read that no request names (a changed UID).
    // A request naming a target the table lacks is then kept for recovery, not finished.
    bool MayHaveLost(unsigned int uid) const;
    // Reports `requests` kept for targets MayHaveLost and keeps a copy of the data file beside it
    // (when there is none yet), so that later starts keep them too.
    void KeepForRecovery(unsigned int requests);
    // Sets every target's usage to the number of loaded request targets that name it (`usage`, by
    // UID) and writes it in place; a target no request names is released. UIDs that requests name
    // but the table lacks are kept from new targets. Run by the request store's read.
    void RecountUsage(const std::map<unsigned int, unsigned int>& usage);
    // Whether a target read counts requests (before RecountUsage): valid requests named it.
    bool CountsRequests() const;
    void WriteFile();
    // The compacting rewrite when it would change the file (a target released, dropped or moved
    // since the last one); otherwise nothing is written and the size counts the backup copy as it would.
    void WriteFileIfChanged();
    void WriteXmlFile(const KaPaxIo::OutputStream_t& out) const;
    // Flushes; a failure passes on.
    void Flush();
    // Hands what the file holds to the operating system without a sync (usage counts, which the
    // next start counts again); a failure passes on. No target becomes durable by it.
    void WriteOut();
    // Empties the table and the data file (as SnfDataFile::Clear: the previous generation and copies of
    // damaged files go too). StoreFailedException (message 171 naming the file that failed) when
    // the empty file cannot be written; the table is empty either way.
    void Clear();
    unsigned int Size() const;
    unsigned int GetFileSize() const;

    // A URI's text for traces and dumps, with the password of its user information masked.
    static KaPaxStr::String_t MaskedText(const KaPaxNet::URI_t& uri);

private:
    void WriteFileLocked();
    struct TargetData {
        KaPaxNet::URI_t uri;
        KaPaxStr::String_t targetID;
        uint32_t usage = 0;
        uint64_t offset = 0;
        // The record's valid byte 1 has been flushed (read from the file, or a flush since it was written).
        bool durable = false;
    };
    using Table = std::map<unsigned int, std::unique_ptr<TargetData>>;

    void AppendSet(unsigned int uid, TargetData& d);
    void UpdateUsageCount(unsigned int uid, uint64_t offset, uint32_t usage);
    void WriteValid(uint64_t offset, bool valid);
    void Retire(Table::iterator it);
    unsigned int NewUid() const;
    bool Matches(const TargetData& d, const KaPaxStr::String_t& pattern) const;
    void TraceContent();
    void FlushLocked(const char* operation);

    mutable KaPaxThread::Mutex_t mutex_;
    Table targets_;
    // UIDs that left the table while buffered requests may still name them (a cancel by pattern,
    // a merge, requests loaded with a target the file no longer holds): a new target never takes
    // one, or those requests would count it down or report it as theirs.
    std::set<unsigned int> retired_;
    // What the last read saw of lost records (MayHaveLost).
    std::set<unsigned int> unreadUids_;
    bool lostTargets_ = false;
    // Targets whose valid byte waits for the next flush.
    std::set<unsigned int> pendingValid_;
    std::unique_ptr<SnfDataFile> file_;
};

}  // namespace KaNuvSnf
