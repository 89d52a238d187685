/*
 * Keeps the table of delivery targets, each a URI with a target ID and a count of the requests
 * that name it, keyed by a UID and mirrored record by record in the data file "targets.dat". A new
 * target is appended with its valid byte cleared, SetValidFlag sets that byte, and FlushLocked
 * marks the pending ones durable once the file is flushed. Count changes are written in place over
 * the record's valid byte, UID and count; entries whose count reaches zero, or that are retired,
 * leave the table and mark the file stale so a rewrite drops their records. At start ReadFile
 * rebuilds the table from the file and RecountUsage then sets the counts from the requests. Every
 * public method takes mutex_; the helpers called from them expect it held.
 */
#include "KaNuvSnf/SnfTargetStore.h"
#include <cstring>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/SnfDataFile.h"
#include "KaNuvSnf/SnfRecords.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaPaxMatch/Pattern_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxXml/XmlWriter_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;
using KaPaxThread::MutexLock_t;

namespace {

// Content dumps after each change need both of these tracer bits enabled, not just one.
constexpr unsigned FullDumpMask = 1u | 8u;

// URIs are equal when their texts are, compared as zero-terminated texts.
bool SameUri(const URI_t& a, const URI_t& b) { return std::strcmp(a.ToString().c_str(), b.ToString().c_str()) == 0; }

bool FullDumps() { return (KaNuvCore::Tracer::GetSnfBufTracer().enabled.load() & FullDumpMask) == FullDumpMask; }

}  // namespace

SnfTargetStore::SnfTargetStore() : file_(std::make_unique<SnfDataFile>("targets.dat", "SnfTargetStore")) {}

// The table is cleared with any error suppressed, then the data file is closed, also quietly.
SnfTargetStore::~SnfTargetStore() {
    KaNuvCore::Quietly([&] { targets_.clear(); });
    file_->CloseQuietly();
}

void SnfTargetStore::Initialize(const String_t& bufferPath) { file_->Initialize(bufferPath); }

String_t SnfTargetStore::MaskedText(const URI_t& uri) {
    const String_t& info = uri.GetUserInfo();
    const int colon = info.Find(':');
    if (colon < 0) return uri.ToString();
    const String_t& text = uri.ToString();
    const int at = text.Find(info);
    if (at < 0) return uri.ToString();
    return text.Left(at + colon + 1) + "***" + text.Mid(at + info.GetLength());
}

unsigned int SnfTargetStore::NewUid() const {
    // The lowest UID free of the table and of the retired ones, walked as one ordered set; with no
    // gap, the count of them plus 2 (never plus 1: files of other versions depend on it).
    std::set<unsigned int> used(retired_);
    for (const auto& [uid, d] : targets_) used.insert(uid);
    unsigned int c = 1;
    unsigned int k = 1;
    for (unsigned int uid : used) {
        ++k;
        if (uid == c) ++c;
    }
    // Examples: used {1,3} gives 2 (the gap); used {1,2,3} gives 5; an empty table gives 2. The
    // result is never 0.
    if (c == k) ++c;
    while (used.count(c)) ++c;
    return c;
}

// The record goes in with its valid byte cleared, so it only counts once SetValidFlag or a later
// count update sets that byte; the record's offset is kept in the entry for the in-place writes.
void SnfTargetStore::AppendSet(unsigned int uid, TargetData& d) {
    SnfTargetRecord r;
    r.valid = 0;
    r.uid = uid;
    r.usage = d.usage;
    r.uri = d.uri.ToString().Std();
    r.targetId = KaPaxStr::MBS_t(d.targetID, 0).c_str();
    d.offset = file_->Append(EncodeTargetRecord(r), "SnfTargetStore::AddURI()");
}

// The valid byte is the first byte of a record, at its offset.
void SnfTargetStore::WriteValid(uint64_t offset, bool valid) {
    file_->WriteAt(offset, std::string(1, valid ? '\1' : '\0'), "SnfTargetStore::SetValidFlag()");
}

void SnfTargetStore::UpdateUsageCount(unsigned int uid, uint64_t offset, uint32_t usage) {
    // The valid byte, the UID the record holds already and the count: one write, not two.
    std::string bytes(1, usage != 0 ? '\1' : '\0');
    PutUInt32(bytes, uid);
    PutUInt32(bytes, usage);
    file_->WriteAt(offset, bytes, "SnfTargetStore::UpdateUsageCount()");
}

// For a known URI the count is raised on disk before in memory and the existing UID is returned;
// otherwise a new UID gets an appended, not yet valid, record.
unsigned int SnfTargetStore::AddURI(const URI_t& uri, const String_t& targetID) {
    MutexLock_t lock(mutex_);
    for (auto& [uid, d] : targets_) {
        if (!SameUri(d->uri, uri)) continue;
        UpdateUsageCount(uid, d->offset, d->usage + 1);
        ++d->usage;
        if (FullDumps()) TraceContent();
        return uid;
    }
    const unsigned int uid = NewUid();
    auto d = std::make_unique<TargetData>();
    d->uri = uri;
    d->targetID = targetID;
    d->usage = 1;
    AppendSet(uid, *d);
    targets_[uid] = std::move(d);
    retired_.erase(uid);
    if (FullDumps()) TraceContent();
    return uid;
}

void SnfTargetStore::SetValidFlag(unsigned int uid) {
    MutexLock_t lock(mutex_);
    auto it = targets_.find(uid);
    if (it == targets_.end()) return;
    // Above 2 the count updates have written the valid byte already.
    if (it->second->usage <= 2) WriteValid(it->second->offset, true);
    if (FullDumps()) TraceContent();
    // The UID waits in pendingValid_ until a flush makes its valid byte durable.
    if (!it->second->durable) pendingValid_.insert(uid);
}

void SnfTargetStore::FlushValidFlags() {
    MutexLock_t lock(mutex_);
    if (!pendingValid_.empty()) FlushLocked("SnfTargetStore::Flush()");
}

// The caller holds mutex_; UIDs that left the table since they were queued are just dropped.
void SnfTargetStore::FlushLocked(const char* operation) {
    file_->Flush(true, operation);
    for (unsigned int uid : pendingValid_) {
        auto it = targets_.find(uid);
        if (it != targets_.end()) it->second->durable = true;
    }
    pendingValid_.clear();
}

void SnfTargetStore::DecreaseNumOfRequests(unsigned int uid) {
    MutexLock_t lock(mutex_);
    auto it = targets_.find(uid);
    if (it == targets_.end()) return;
    if (!it->second)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Snf,
                  Messages::Error(Messages::SnfIllegalState) << "SnfTargetStore::DecreaseNumOfRequests()");
    TargetData& d = *it->second;
    // The count never goes below 0; an entry at 0 leaves the table, and unlike Retire its UID is
    // not kept in retired_, so NewUid may hand it out again.
    const uint32_t usage = d.usage == 0 ? 0 : d.usage - 1;
    UpdateUsageCount(it->first, d.offset, usage);
    d.usage = usage;
    if (usage == 0) {
        targets_.erase(it);
        file_->MarkStale();
    }
    // The flush happens on every call, also when the entry stays.
    FlushLocked("SnfTargetStore::DecreaseNumOfRequests()");
    if (FullDumps()) TraceContent();
}

// 0 means no target has this URI, since NewUid never returns 0.
unsigned int SnfTargetStore::GetUriID(const URI_t& uri) const {
    MutexLock_t lock(mutex_);
    for (const auto& [uid, d] : targets_)
        if (SameUri(d->uri, uri)) return uid;
    return 0;
}

bool SnfTargetStore::GetURI(unsigned int uid, URI_t& uri, String_t& targetID) const {
    MutexLock_t lock(mutex_);
    auto it = targets_.find(uid);
    if (it == targets_.end()) return false;
    uri = it->second->uri;
    targetID = it->second->targetID;
    return true;
}

bool SnfTargetStore::Matches(const TargetData& d, const String_t& pattern) const {
    return KaPaxMatch::Pattern_t(pattern, KaPaxMatch::Pattern_t::Options_t(true)).Matches(d.uri.ToString());
}

// The first matching entry in UID order is returned.
bool SnfTargetStore::GetURI(const String_t& pattern, URI_t& uri) {
    MutexLock_t lock(mutex_);
    for (const auto& [uid, d] : targets_) {
        if (!Matches(*d, pattern)) continue;
        uri = d->uri;
        return true;
    }
    return false;
}

bool SnfTargetStore::GetTargetID(unsigned int uid, String_t& targetID) const {
    MutexLock_t lock(mutex_);
    auto it = targets_.find(uid);
    if (it == targets_.end()) return false;
    targetID = it->second->targetID;
    return true;
}

// The target is compared with the URI's text as a string, not through SameUri.
bool SnfTargetStore::IsTargetInBuffer(const String_t& target) const {
    MutexLock_t lock(mutex_);
    for (const auto& [uid, d] : targets_)
        if (d->uri.ToString() == target) return true;
    return false;
}

unsigned int SnfTargetStore::GetRequestCount(const String_t& pattern) const {
    MutexLock_t lock(mutex_);
    unsigned int sum = 0;
    for (const auto& [uid, d] : targets_)
        if (Matches(*d, pattern)) sum += d->usage;
    return sum;
}

// Retired UIDs stay out of NewUid's choices, so a still-valid record in the file is never taken
// for a new target under the same UID.
void SnfTargetStore::Retire(Table::iterator it) {
    retired_.insert(it->first);
    targets_.erase(it);
    // Its record stays valid in the file until a rewrite leaves it out.
    file_->MarkStale();
}

// Matching UIDs are gathered first; then for each one the request store cancels its requests and
// the target is retired if still in the table. The result lists what the request store reports as
// finished.
UIntList SnfTargetStore::Cancel(const String_t& pattern, SnfRequestStore* requests) {
    // The request store's operations call this store under their own lock: its lock is taken
    // here only after this store's is released, never the other way round.
    std::vector<unsigned int> matching;
    {
        MutexLock_t lock(mutex_);
        for (const auto& [uid, d] : targets_) {
            if (!d)
                NUV_THROW(KaPaxMsg::IllegalStateError_t, Snf,
                          Messages::Error(Messages::SnfIllegalState) << "SnfTargetStore::DecreaseNumOfRequests()");
            if (Matches(*d, pattern)) matching.push_back(uid);
        }
    }
    UIntList finished;
    for (unsigned int uid : matching) {
        if (requests) finished.AppendAll(requests->CancelRequests(uid, SnfStatus::SNF_CANCELED));
        MutexLock_t lock(mutex_);
        auto it = targets_.find(uid);
        if (it != targets_.end()) Retire(it);
    }
    return finished;
}

// With no target for the old URI, 0 is returned and oldUid stays 0. If another target already has
// the new URI, the two are merged: its count grows by the old one's and the old entry is retired.
// Otherwise the target keeps its UID under the new URI, possibly with a new target ID.
unsigned int SnfTargetStore::ChangeUri(const URI_t& oldUri, const URI_t& newUri, const String_t& targetID,
                                       bool setTargetID, unsigned int& oldUid) {
    MutexLock_t lock(mutex_);
    oldUid = 0;
    unsigned int result = 0;
    auto changed = targets_.end();
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        if (SameUri(it->second->uri, oldUri)) {
            changed = it;
            break;
        }
    }
    if (changed == targets_.end()) return 0;
    oldUid = result = changed->first;
    auto other = targets_.end();
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        if (it == changed) continue;
        if (!it->second)
            NUV_THROW(KaPaxMsg::IllegalStateError_t, Snf,
                      Messages::Error(Messages::SnfIllegalState) << "SnfTargetStore::ChangeUri()");
        if (SameUri(it->second->uri, newUri)) {
            other = it;
            break;
        }
    }
    TargetData& d = *changed->second;
    if (other != targets_.end()) {
        TargetData& o = *other->second;
        // Example: the old target counts 2 and the other 3, so the other is written with 5 and its
        // UID returned.
        UpdateUsageCount(other->first, o.offset, o.usage + d.usage);
        o.usage += d.usage;
        result = other->first;
        Retire(changed);
    } else {
        TargetData moved = d;
        moved.uri = newUri;
        if (setTargetID) moved.targetID = targetID;
        // The new record is on disk before the old one is voided: a crash in between leaves the
        // target under its UID in one of the two records, never in neither.
        AppendSet(changed->first, moved);
        WriteValid(moved.offset, true);
        file_->Flush(true, "SnfTargetStore::ChangeUri()");
        moved.durable = true;
        // Zeroing five bytes clears the old record's valid byte and the UID after it.
        std::string voided(5, '\0');
        file_->WriteAt(d.offset, voided, "SnfTargetStore::ChangeUri()");
        file_->MarkStale();
        d = moved;
    }
    FlushLocked("SnfTargetStore::ChangeUri()");
    if (FullDumps()) TraceContent();
    return result;
}

// Rebuilds the whole table from the file; records are read from offset 1 to the end of the file.
void SnfTargetStore::ReadFile() {
    MutexLock_t lock(mutex_);
    file_->Recover();
    // Records the read passes over (voided, released, damaged) go at the next rewrite.
    file_->MarkStale();
    targets_.clear();
    retired_.clear();
    pendingValid_.clear();
    unreadUids_.clear();
    lostTargets_ = false;
    const RandomAccessFile& f = file_->File("SnfTargetStore::ReadFile()");
    const uint64_t length = static_cast<uint64_t>(f.Length());
    SnfRecordCursor cursor(f, 1, length);
    SnfScan scan;
    bool lostUid = false;
    ScanTargetRecords(
        cursor,
        [&](const SnfTargetRecord& r) {
            // A record no request still counts on is written with count 0 as it goes, and one
            // replaced is voided with its valid byte: a valid one without a UID lost it.
            if (!r.loaded && r.uid != 0 && r.usage != 0) unreadUids_.insert(r.uid);
            if (r.uid == 0 && r.valid != 0) lostUid = true;
            if (!r.loaded) return;
            auto d = std::make_unique<TargetData>();
            try {
                // A record whose URI cannot be parsed is skipped, but its UID is remembered as one
                // that might be lost.
                d->uri = URI_t(String_t(r.uri));
            } catch (const KaPaxMsg::Exception_t& e) {
                NUV_TRACE(GetSnfBufTracer, 1,
                          "SnfTargetStore: the target record at " << r.offset << " is skipped: " << e.what());
                unreadUids_.insert(r.uid);
                return;
            }
            d->targetID = String_t(r.targetId);
            d->usage = r.usage;
            d->offset = r.offset;
            d->durable = true;
            targets_[r.uid] = std::move(d);
        },
        scan);
    // Damage is reported with the count of targets that could be read, and the file is rewritten
    // from the table; a record cut short at the end is cut off instead.
    if (!scan.damaged.empty()) {
        file_->ReportDamage(scan.damaged, "targets", static_cast<unsigned int>(targets_.size()));
        // The damaged bytes leave the data file (the copy keeps them): new records never follow them.
        WriteFileLocked();
    } else if (scan.cutShortAt != 0) {
        file_->CutAt(scan.cutShortAt);
    }
    // A cut-short append is a target no valid request names yet; should one be named all the same,
    // the bytes were lost, not an append.
    lostTargets_ = lostUid || file_->HasCorruptCopy() || scan.cutShortAt != 0;
    file_->Flush(true, "SnfTargetStore::ReadFile()");
    file_->CalcFileSize();
}

// The map gives each UID the count of requests that name it. Each entry takes its count from the
// map, and entries with none are invalidated and removed. UIDs in the map with no entry go to
// retired_, so NewUid never reuses a UID that requests still name.
void SnfTargetStore::RecountUsage(const std::map<unsigned int, unsigned int>& usage) {
    MutexLock_t lock(mutex_);
    for (auto it = targets_.begin(); it != targets_.end();) {
        auto u = usage.find(it->first);
        const uint32_t count = u == usage.end() ? 0 : u->second;
        TargetData& d = *it->second;
        // A count of 0 is written even when unchanged, so its record's valid byte is cleared.
        if (count != d.usage || count == 0) UpdateUsageCount(it->first, d.offset, count);
        // Read valid, counted, and named by no request: a UID changed by damage looks like this.
        if (count == 0 && d.usage != 0) lostTargets_ = true;
        d.usage = count;
        if (count == 0) file_->MarkStale();
        it = count == 0 ? targets_.erase(it) : std::next(it);
    }
    for (const auto& [uid, count] : usage)
        if (targets_.find(uid) == targets_.end()) retired_.insert(uid);
    file_->Flush(true, "SnfTargetStore::ReadFile()");
}

void SnfTargetStore::WriteFile() {
    MutexLock_t lock(mutex_);
    WriteFileLocked();
}

void SnfTargetStore::WriteFileIfChanged() {
    MutexLock_t lock(mutex_);
    // The rewrite is skipped when the data file reports no change since the last one.
    if (!file_->SkipRewriteIfUnchanged()) WriteFileLocked();
}

// With a corrupt copy already kept, only a message is logged, so the first copy is never replaced.
void SnfTargetStore::KeepForRecovery(unsigned int requests) {
    MutexLock_t lock(mutex_);
    const std::string what = std::to_string(requests) +
                             " requests name targets whose records could not be read; they are kept, with their "
                             "bodies, and wait undelivered until the targets are restored or the requests canceled";
    // The copy keeps the evidence for the next starts (the read cuts or rewrites what it saw).
    if (file_->HasCorruptCopy()) {
        LogSnfMessage(Messages::Error(Messages::SnfDataFileUnusable) << file_->GetDataPath() << what);
    } else {
        file_->KeepCopy(what);
    }
}

// Once lostTargets_ is set, every UID may have been lost.
bool SnfTargetStore::MayHaveLost(unsigned int uid) const {
    MutexLock_t lock(mutex_);
    return lostTargets_ || unreadUids_.count(uid) != 0;
}

// Every entry is written again as a valid record, in UID order; offsets come back in the same
// order, so the second walk pairs them up. If the rewrite fails, offsets and durable flags stay as
// they were.
void SnfTargetStore::WriteFileLocked() {
    std::vector<std::string> records;
    records.reserve(targets_.size());
    for (const auto& [uid, d] : targets_) {
        SnfTargetRecord r;
        r.valid = 1;
        r.uid = uid;
        r.usage = d->usage;
        r.uri = d->uri.ToString().Std();
        r.targetId = KaPaxStr::MBS_t(d->targetID, 0).c_str();
        records.push_back(EncodeTargetRecord(r));
    }
    std::vector<uint64_t> offsets;
    if (!file_->Rewrite(records, offsets)) return;
    size_t i = 0;
    for (auto& [uid, d] : targets_) {
        d->offset = offsets[i++];
        // The new generation holds every record valid, flushed before it took the data file's place.
        d->durable = true;
    }
    pendingValid_.clear();
}

// User-info passwords are masked in the XML export, as in the traces.
void SnfTargetStore::WriteXmlFile(const KaPaxIo::OutputStream_t& out) const {
    MutexLock_t lock(mutex_);
    KaPaxXml::XmlWriter_t xml(out);
    xml.OpenTag("uris");
    for (const auto& [uid, d] : targets_) {
        xml.OpenTag("URI");
        xml.Attribute("uid", KaPaxStr::NumToStr(uid));
        xml.Attribute("uri", MaskedText(d->uri));
        xml.Attribute("targetID", d->targetID);
        xml.Attribute("usage", KaPaxStr::NumToStr(d->usage));
        xml.CloseTag();
    }
    xml.CloseTag();
    xml.Close();
}

void SnfTargetStore::Flush() {
    MutexLock_t lock(mutex_);
    FlushLocked("SnfTargetStore::Flush()");
}

void SnfTargetStore::WriteOut() {
    MutexLock_t lock(mutex_);
    file_->WriteOut("SnfTargetStore::Flush()");
}

// The table, the retired UIDs and the pending valid flags are emptied along with the file.
void SnfTargetStore::Clear() {
    MutexLock_t lock(mutex_);
    targets_.clear();
    retired_.clear();
    pendingValid_.clear();
    file_->Clear();
}

bool SnfTargetStore::CountsRequests() const {
    MutexLock_t lock(mutex_);
    for (const auto& [uid, d] : targets_)
        if (d->usage != 0) return true;
    return false;
}

unsigned int SnfTargetStore::Size() const {
    MutexLock_t lock(mutex_);
    return static_cast<unsigned int>(targets_.size());
}

unsigned int SnfTargetStore::GetFileSize() const {
    MutexLock_t lock(mutex_);
    return file_->GetFileSize();
}

// Callers hold mutex_. Every record in the file is listed, valid or not, with passwords masked; a
// read error is traced instead of thrown.
void SnfTargetStore::TraceContent() {
    try {
        const RandomAccessFile& f = file_->File("SnfTargetStore::TraceContent()");
        f.Flush();
        SnfRecordCursor cursor(f, 1, static_cast<uint64_t>(f.Length()));
        KaNuvCore::TraceText text;
        text << "SnfTargetStore: File content: ";
        SnfTargetRecord r;
        while (ReadTargetRecord(cursor, r)) {
            String_t uri = String_t(r.uri);
            try {
                uri = MaskedText(URI_t(uri));
            } catch (const KaPaxMsg::Exception_t&) {
                uri = "(not a URI)";
            }
            text << "[" << r.offset << " valid " << static_cast<int>(r.valid) << " uid " << r.uid << " usage "
                 << r.usage << " uri " << uri << " targetID " << r.targetId.c_str() << "] ";
        }
        NUV_TRACE(GetSnfBufTracer, FullDumpMask, text.GetMsg());
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetSnfBufTracer, 1, "SnfTargetStore: the file content could not be read: " << e.what());
    }
}

}  // namespace KaNuvSnf
