#include "KaNuvSnf/SnfRequestStore.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaNuvSnf/KeyListImpl.h"
#include "KaNuvSnf/SnfDataFile.h"
#include "KaNuvSnf/SnfClientRegistry.h"
#include "KaNuvSnf/SnfRecords.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxXml/XmlWriter_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxStr::String_t;
using KaPaxThread::MutexLock_t;

namespace {

// Both trace categories together switch on the full dumps of the data files.
constexpr unsigned FullDumpMask = 1u | 8u;

SnfRequestRecord ToRecord(unsigned int rid, const SnfRequestStore::RequestData& d) {
    SnfRequestRecord r;
    r.valid = d.valid;
    r.rid = rid;
    r.prio = d.prio;
    r.timeout = d.timeout;
    r.timestamp = d.timestamp;
    r.keep = d.keep ? 1 : 0;
    for (const auto& t : d.targets) r.targets.emplace_back(t.uid, static_cast<int32_t>(static_cast<int>(t.status)));
    r.path = KaPaxStr::MBS_t(d.file, 0).c_str();
    r.method = d.method.GetName() ? d.method.GetName() : "";
    return r;
}

// Where the pairs of a record at `offset` begin.
void SetTargetOffsets(SnfRequestStore::RequestData& d, uint64_t offset) {
    uint64_t pos = offset + SnfRequestStore::RecordHeaderBytes;
    for (auto& t : d.targets) {
        t.offset = pos;
        pos += SnfRequestStore::TargetPairBytes;
    }
}

std::string Int32Bytes(int32_t v) {
    std::string s;
    PutInt32(s, v);
    return s;
}

}  // namespace

SnfRequestStore::RequestData::RequestData() = default;
SnfRequestStore::RequestData::RequestData(const RequestData& other) = default;
SnfRequestStore::RequestData& SnfRequestStore::RequestData::operator=(const RequestData& other) = default;

SnfRequestStore::SnfRequestStore(SnfStore* store)
    : store_(store), file_(std::make_unique<SnfDataFile>("requests.dat", "SnfRequestStore")) {}

void SnfRequestStore::SetStore(SnfStore* store) {
    MutexLock_t lock(mutex_);
    store_ = store;
}

SnfStore* SnfRequestStore::GetStore() const {
    MutexLock_t lock(mutex_);
    return store_;
}

SnfRequestStore::~SnfRequestStore() {
    KaNuvCore::Quietly([&] { requests_.clear(); });
    file_->CloseQuietly();
}

void SnfRequestStore::Initialize(const String_t& bufferPath, bool countBodies) {
    fileHandler_.Initialize(bufferPath, countBodies);
    // Canonical: body paths cut from it agree with the directories found at start.
    bufferPath_ = fileHandler_.GetBufferPath();
    file_->Initialize(bufferPath_);
}

String_t SnfRequestStore::GetBufferPath() const { return bufferPath_; }

unsigned int SnfRequestStore::GetRID() {
    for (;;) {
        const unsigned int r = nextRid_;
        nextRid_ = r + 1;
        if (nextRid_ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(RidWrapPauseMs));
            nextRid_ = 1;
        }
        // After the wrap an ID still buffered is passed over: it names that request alone.
        if (requests_.find(r) == requests_.end()) return r;
    }
}

unsigned int SnfRequestStore::AddRequest(RequestData& data, String_t& filePath, String_t& relativePath) {
    MutexLock_t lock(mutex_);
    file_->File("SnfRequestStore::AddRequest()");
    // The body file is made here, and never over a file that exists: a body kept after damage
    // (no record names it, a copy of the damaged file may) keeps its ID, and the request takes the next.
    unsigned int rid = 0;
    for (int taken = 0;; ++taken) {
        if (taken == MaxBodyNamesTaken)
            NUV_THROW(StoreFailedException, SnfBuf,
                      Messages::Error(Messages::SnfBodyNamesTaken) << MaxBodyNamesTaken << bufferPath_);
        rid = GetRID();
        filePath = fileHandler_.GetUniqueFilePath(rid);
        if (!filePath.IsEmpty()) break;
        NUV_TRACE(GetSnfBufTracer, 1,
                  "SnfRequestStore: the body file of ID " << rid << " exists; the next ID is taken");
    }
    // After the wrap of the IDs a record lands out of the order a rewrite writes.
    if (!requests_.empty() && requests_.rbegin()->first > rid) file_->MarkStale();
    relativePath = fileHandler_.RelativePath(filePath);
    data.file = relativePath;
    data.valid = 0;
    auto d = std::make_unique<RequestData>(data);
    try {
        d->offset = file_->Append(EncodeRequestRecord(ToRecord(rid, *d)), "SnfRequestStore::AddRequest()");
    } catch (...) {
        // No record names the body file just made.
        fileHandler_.RemoveBody(filePath);
        throw;
    }
    SetTargetOffsets(*d, d->offset);
    requests_[rid] = std::move(d);
    if ((KaNuvCore::Tracer::GetSnfBufTracer().enabled.load() & FullDumpMask) == FullDumpMask) TraceContent();
    return rid;
}

void SnfRequestStore::SetValidFlag(unsigned int rid, SnfTargetStore* targets) {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    RequestData& d = *it->second;
    file_->File("SnfRequestStore::SetValidFlag()");
    // The targets' records are on disk before the request that names them is.
    if (targets) {
        for (const auto& t : d.targets) targets->SetValidFlag(t.uid);
        // A target whose valid byte is on disk already needs no further sync for this request.
        targets->FlushValidFlags();
    }
    // One sync makes the record (appended unsynced) and its mark durable together: until it
    // returns the request is not acknowledged, and after it both are on the disk. A power cut
    // before it leaves the record beyond the file's durable length, or whole (journalling file
    // systems commit an appended length only after its data), with its one-byte mark either way.
    file_->WriteAt(d.offset, std::string(1, '\1'), "SnfRequestStore::SetValidFlag()");
    file_->Flush(true, "SnfRequestStore::SetValidFlag()");
    d.valid = 1;
    if ((KaNuvCore::Tracer::GetSnfBufTracer().enabled.load() & FullDumpMask) == FullDumpMask) TraceContent();
}

void SnfRequestStore::ReadFile(SnfTargetStore* targets, ILoadSink* items) {
    MutexLock_t lock(mutex_);
    file_->Recover();
    // Records the read passes over (voided, without targets, damaged) go at the next rewrite.
    file_->MarkStale();
    requests_.clear();
    finishedBodies_.clear();
    nextRid_ = 1;
    const RandomAccessFile& f = file_->File("SnfRequestStore::ReadFile()");
    const uint64_t length = static_cast<uint64_t>(f.Length());
    // Before the targets are counted again: their counts tell of requests the file may have held.
    // An empty file is the one a power cut leaves before the first record reached the disk (no
    // request was acknowledged then); a missing one was removed.
    if (length == 0 && file_->WasMissing() && !file_->MovedAside()) ReportLostFile(targets);
    SnfRecordCursor cursor(f, 1, length);
    SnfScan scan;
    // Every record is read before anything is written to the file: the in-place ends of earlier
    // records (below) wait until the whole file is known.
    std::vector<uint64_t> ended;
    ScanRequestRecords(
        cursor,
        [&](const SnfRequestRecord& r) {
            if (r.valid != 0 && r.rid != 0) {
                if (r.rid >= nextRid_) nextRid_ = r.rid == 0xFFFFFFFFu ? 1 : r.rid + 1;
                // A record without targets is not taken; it stays until the next rewrite.
                if (!r.loaded || r.targets.empty()) return;
                auto d = std::make_unique<RequestData>();
                d->valid = r.valid;
                d->prio = r.prio;
                d->timeout = r.timeout;
                d->timestamp = r.timestamp;
                d->keep = r.keep != 0;
                uint64_t pos = r.offset + RecordHeaderBytes;
                d->targets.reserve(r.targets.size());
                for (const auto& [uid, state] : r.targets) {
                    TargetEntry t;
                    t.uid = uid;
                    t.status = SnfStatus(static_cast<int>(state));
                    t.offset = pos;
                    pos += TargetPairBytes;
                    d->targets.push_back(t);
                }
                d->file = String_t(r.path);
                d->method = KaNuvHttp::HttpMethod(r.method.c_str());
                d->offset = r.offset;
                // Records mostly come in RID order: the end is the place to look first.
                requests_.insert_or_assign(requests_.end(), r.rid, std::move(d));
            } else if (r.rid != 0) {
                // The body an ended record names may go at start (a record that ended is one whose
                // marks all held: a damaged one never names a body to remove).
                finishedBodies_.push_back(r.path);
                // A later invalid record of a RID ends the request an earlier record entered.
                auto it = requests_.find(r.rid);
                if (it != requests_.end()) {
                    DeleteBodyFile(*it->second);
                    ended.push_back(it->second->offset);
                    requests_.erase(it);
                }
            }
        },
        scan);
    if (!scan.damaged.empty())
        file_->ReportDamage(scan.damaged, "requests", static_cast<unsigned int>(requests_.size()));
    for (const uint64_t offset : ended) file_->WriteAt(offset, std::string(1, '\0'), "SnfRequestStore::ReadFile()");
    if (!scan.damaged.empty()) {
        // The damaged bytes leave the data file (the copy keeps them): new records never follow them.
        WriteFileLocked();
    } else if (scan.cutShortAt != 0) {
        // Bytes after the last whole record are an append cut short: new records must not follow them.
        file_->CutAt(scan.cutShortAt);
    }
    file_->Flush(true, "SnfRequestStore::ReadFile()");
    if (targets) {
        std::map<unsigned int, unsigned int> usage;
        for (const auto& [rid, d] : requests_)
            for (const auto& t : d->targets) ++usage[t.uid];
        targets->RecountUsage(usage);
    }
    if (items) {
        FileHandler::BodySizer sizer(bufferPath_);
        for (const auto& [rid, d] : requests_) {
            const long long size = sizer.Size(d->file);
            items->RequestLoaded(rid, size > 0 ? static_cast<uint64_t>(size) : 0, d->offset, d->prio);
        }
    }
    file_->CalcFileSize();
}

int SnfRequestStore::RemoveUnnamedBodies() {
    MutexLock_t lock(mutex_);
    // Views of the stored paths: the store is locked while they are looked at.
    std::vector<std::string_view> named;
    named.reserve(requests_.size());
    for (const auto& [rid, d] : requests_) named.push_back(d->file.View());
    const std::vector<std::string_view> finished(finishedBodies_.begin(), finishedBodies_.end());
    // Records that could not be read may name any of them: they are counted, none is removed.
    const bool keepAll = file_->HasCorruptCopy();
    if (keepAll)
        NUV_TRACE(GetSnfBufTracer, 1,
                  "SnfRequestStore: a damaged copy of " << file_->GetDataPath() << " is kept; so are the body files");
    // A body goes only when a record read whole ends its request; any other that no request names
    // is kept and named in an ERROR (its record may be among damaged bytes).
    std::vector<std::string> kept;
    const int removed = fileHandler_.RemoveBodiesNotNamed(named, !keepAll, &finished, &kept);
    finishedBodies_.clear();
    if (!kept.empty()) {
        std::string names;
        for (size_t i = 0; i < kept.size() && i < MaxKeptBodiesNamed; ++i) names += (i == 0 ? "" : ", ") + kept[i];
        if (kept.size() > MaxKeptBodiesNamed) names += ", ...";
        LogSnfMessage(Messages::Error(Messages::SnfBodiesKept)
                      << bufferPath_ << static_cast<unsigned int>(kept.size()) << names);
    }
    return removed;
}

void SnfRequestStore::KeepDamagedCopy(const std::string& what) {
    MutexLock_t lock(mutex_);
    // One copy keeps the evidence for the next starts too: they only say it again.
    if (file_->HasCorruptCopy())
        LogSnfMessage(Messages::Error(Messages::SnfDataFileUnusable) << file_->GetDataPath() << what);
    else
        file_->KeepCopy(what);
}

void SnfRequestStore::WriteFile() {
    MutexLock_t lock(mutex_);
    WriteFileLocked();
}

void SnfRequestStore::WriteFileIfChanged() {
    MutexLock_t lock(mutex_);
    if (!file_->SkipRewriteIfUnchanged()) WriteFileLocked();
}

bool SnfRequestStore::WriteFileLocked() {
    std::vector<std::string> records;
    records.reserve(requests_.size());
    for (const auto& [rid, d] : requests_) records.push_back(EncodeRequestRecord(ToRecord(rid, *d)));
    std::vector<uint64_t> offsets;
    if (!file_->Rewrite(records, offsets)) return false;
    size_t i = 0;
    for (auto& [rid, d] : requests_) {
        d->offset = offsets[i++];
        SetTargetOffsets(*d, d->offset);
    }
    return true;
}

void SnfRequestStore::Flush(bool) {
    MutexLock_t lock(mutex_);
    file_->Flush(false, "SnfRequestStore::Flush()");
}

void SnfRequestStore::WriteOut() {
    MutexLock_t lock(mutex_);
    if (!file_->IsOpen()) return;
    KaNuvCore::Quietly([&] { file_->WriteOut("SnfRequestStore::Flush()"); });
}

unsigned int SnfRequestStore::GetFileSize() const {
    MutexLock_t lock(mutex_);
    return file_->GetFileSize();
}

unsigned int SnfRequestStore::Size() const {
    MutexLock_t lock(mutex_);
    return static_cast<unsigned int>(requests_.size());
}

KeyList SnfRequestStore::GetKeyList() const {
    KeyList keys;
    MutexLock_t lock(mutex_);
    for (const auto& [rid, d] : requests_) keys->AddKey(rid);
    keys->Reset();
    return keys;
}

void SnfRequestStore::ForEachRequest(
    const std::function<void(unsigned int rid, const RequestData& data)>& visit) const {
    MutexLock_t lock(mutex_);
    for (const auto& [rid, d] : requests_) visit(rid, *d);
}

bool SnfRequestStore::GetRequestData(unsigned int rid, RequestData& out) const {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return false;
    out = *it->second;
    return true;
}

SnfStatus SnfRequestStore::GetSnfStatus(unsigned int rid, unsigned int uid) const {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return SnfStatus();
    for (const auto& t : it->second->targets)
        if (t.uid == uid) return t.status;
    return SnfStatus();
}

std::vector<TargetStatusInfo> SnfRequestStore::GetTargetStates(unsigned int rid, int& timedOut) const {
    MutexLock_t lock(mutex_);
    std::vector<TargetStatusInfo> view;
    auto it = requests_.find(rid);
    if (it == requests_.end()) return view;
    for (const auto& t : it->second->targets) {
        TargetStatusInfo info;
        KaPaxNet::URI_t uri;
        String_t targetId;
        // A target no longer known (canceled by pattern) has an empty text, never another's.
        if (store_ && store_->GetURI(t.uid, uri, targetId)) info.target = uri.ToCharArray();
        info.status = t.status;
        if (t.status == SnfStatus::SNF_TIMED_OUT) ++timedOut;
        view.push_back(info);
    }
    return view;
}

bool SnfRequestStore::GetBufferedRequest(unsigned int rid, RequestData& data, String_t& filePath,
                                         String_t& relativePath) const {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return false;
    data = *it->second;
    relativePath = data.file;
    filePath = bufferPath_ + data.file;
    return true;
}

RequestStatus SnfRequestStore::GetRequestStatus(unsigned int rid, int& timedOut) const {
    return RequestStatus(GetTargetStates(rid, timedOut));
}

SnfBufferedRequest SnfRequestStore::GetBufferedRequest(unsigned int rid, String_t& filePath,
                                                       String_t& relativePath) const {
    RequestData d;
    String_t full;
    String_t relative;
    if (!GetBufferedRequest(rid, d, full, relative)) return SnfBufferedRequest();
    SnfBufferedRequest request(new SnfBufferedRequestImpl(rid, d));
    filePath = full;
    relativePath = relative;
    return request;
}

bool SnfRequestStore::IsPending(const TargetEntry& t) {
    return t.status == SnfStatus::SNF_PENDING || t.status == SnfStatus::SNF_UNKNOWN;
}

bool SnfRequestStore::IsFinished(const RequestData& d) const {
    for (const auto& t : d.targets)
        if (IsPending(t)) return false;
    return true;
}

bool SnfRequestStore::IsDeliveryDone(unsigned int rid) const {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    return it == requests_.end() || IsFinished(*it->second);
}

void SnfRequestStore::WriteState(const TargetEntry& t, const char* operation) {
    file_->WriteAt(t.offset + 4, Int32Bytes(static_cast<int>(t.status)), operation);
}

void SnfRequestStore::SetTargetStatus(unsigned int rid, const SnfStatus& status) {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    for (auto& t : it->second->targets) {
        if (!IsPending(t)) continue;
        TargetEntry changed = t;
        changed.status = status;
        WriteState(changed, "SnfRequestStore::SetTargetStatus()");
        t.status = status;
    }
}

void SnfRequestStore::UpdateStatus(unsigned int rid, unsigned int uid, const SnfStatus& status, bool& done,
                                   bool holdFinishing) {
    MutexLock_t lock(mutex_);
    done = false;
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    // Only a target still to be delivered takes a state: a late report never turns "delivered" or
    // "removed by limit" into another state, and never finishes a request a second time.
    int matching = 0;
    int pendingOthers = 0;
    for (const auto& t : it->second->targets) {
        if (IsPending(t)) ++(t.uid == uid ? matching : pendingOthers);
    }
    if (matching == 0) return;
    TargetEntry after;
    after.status = status;
    const bool finishing = pendingOthers == 0 && !IsPending(after);
    for (auto& t : it->second->targets) {
        if (t.uid != uid || !IsPending(t)) continue;
        if (!(finishing && holdFinishing)) {
            TargetEntry changed = t;
            changed.status = status;
            WriteState(changed, "SnfRequestStore::UpdateStatus()");
        }
        t.status = status;
    }
    done = IsFinished(*it->second);
}

void SnfRequestStore::WriteStatuses(unsigned int rid) {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    for (const auto& t : it->second->targets) WriteState(t, "SnfRequestStore::UpdateStatus()");
}

UIntList SnfRequestStore::CancelRequests(unsigned int uid, const SnfStatus& status) {
    MutexLock_t lock(mutex_);
    UIntList finished;
    for (auto& [rid, d] : requests_) {
        bool changedAny = false;
        for (auto& t : d->targets) {
            if (t.uid != uid || !IsPending(t)) continue;
            TargetEntry changed = t;
            changed.status = status;
            WriteState(changed, "SnfRequestStore::CancelRequests()");
            t.status = status;
            changedAny = true;
        }
        if (changedAny && IsFinished(*d)) finished.Add(rid);
    }
    return finished;
}

UIntList SnfRequestStore::ChangeURIIDs(unsigned int oldUid, unsigned int newUid) {
    MutexLock_t lock(mutex_);
    UIntList finished;
    for (auto& [rid, d] : requests_) {
        bool hasNew = false;
        bool canceledAny = false;
        for (const auto& t : d->targets) hasNew = hasNew || t.uid == newUid;
        for (auto& t : d->targets) {
            if (t.uid != oldUid) continue;
            if (hasNew) {
                // A target that already ended keeps its state under its old UID (never handed out again).
                if (!IsPending(t)) continue;
                canceledAny = true;
                TargetEntry changed = t;
                changed.status = SnfStatus::SNF_CANCELED;
                WriteState(changed, "SnfRequestStore::ChangeURIIDs()");
                t.status = SnfStatus::SNF_CANCELED;
            } else {
                std::string uidBytes;
                PutUInt32(uidBytes, newUid);
                file_->WriteAt(t.offset, uidBytes, "SnfRequestStore::ChangeURIIDs()");
                t.uid = newUid;
            }
        }
        if (canceledAny && IsFinished(*d)) finished.Add(rid);
    }
    return finished;
}

void SnfRequestStore::DeleteBodyFile(const RequestData& d) {
    if (!d.file.IsEmpty()) fileHandler_.RemoveBody(bufferPath_ + d.file);
}

void SnfRequestStore::RemoveRecord(std::map<unsigned int, std::unique_ptr<RequestData>>::iterator it,
                                   SnfTargetStore* targets) {
    const std::unique_ptr<RequestData> d = std::move(it->second);
    requests_.erase(it);
    file_->MarkStale();
    // The request's end reaches the file before its body goes: a crash in between brings back a
    // request without its body, which delivery cancels, never a delivered request as canceled.
    file_->WriteAt(d->offset, std::string(1, '\0'), "SnfRequestStore::DeliveryDone()");
    // No record names the body any more: on a delivery thread it goes on the remover thread, off
    // the delivery's path (one left by a crash is removed by the next start); elsewhere at once.
    if (file_->Flush(false, "SnfRequestStore::DeliveryDone()") && !d->file.IsEmpty()) {
        if (SnfClientRegistry::OnDeliveryThread())
            fileHandler_.RemoveBodyLater(bufferPath_ + d->file);
        else
            DeleteBodyFile(*d);
    }
    if (targets)
        for (const auto& t : d->targets) targets->DecreaseNumOfRequests(t.uid);
}

void SnfRequestStore::DeliveryDone(unsigned int rid, SnfTargetStore* targets, bool removeAlways) {
    MutexLock_t lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    if (!it->second)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Snf,
                  Messages::Error(Messages::SnfIllegalState) << "SnfRequestStore::DeliveryDone()");
    if (!it->second->keep || removeAlways) {
        RemoveRecord(it, targets);
    } else {
        DeleteBodyFile(*it->second);
    }
}

void SnfRequestStore::DeleteRequestImpl(unsigned int rid, SnfTargetStore* targets, bool honourKeepStatus,
                                        const SnfStatus& status) {
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    if (!it->second)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Snf,
                  Messages::Error(Messages::SnfIllegalState) << "SnfRequestStore::DeliveryDone()");
    // A request that does not ask to keep its status leaves the store whenever it is deleted; one
    // that does keeps its record, and only its targets still to be delivered take `status`.
    if (!honourKeepStatus || !it->second->keep) {
        RemoveRecord(it, targets);
        if (targets) targets->Flush();
    } else {
        RequestData& d = *it->second;
        DeleteBodyFile(d);
        for (auto& t : d.targets) {
            if (!IsPending(t)) continue;
            t.status = status;
            std::string pair;
            PutUInt32(pair, t.uid);
            PutInt32(pair, static_cast<int>(status));
            file_->WriteAt(t.offset, pair, "SnfRequestStore::DeleteRequest()");
        }
    }
    file_->Flush(false, "SnfRequestStore::DeleteRequest()");
}

void SnfRequestStore::DeleteRequest(unsigned int rid, SnfTargetStore* targets, bool honourKeepStatus,
                                    const SnfStatus& status) {
    MutexLock_t lock(mutex_);
    DeleteRequestImpl(rid, targets, honourKeepStatus, status);
}

unsigned int SnfRequestStore::Clear(int priority) {
    MutexLock_t lock(mutex_);
    if (priority != -1) return 0xFFFFFFFFu;
    // The empty generation comes first: when it cannot be written nothing is removed, and the
    // caller learns that the buffer still holds every request (after a clear that reported
    // success they would all come back at the next start, without their bodies).
    const bool keptBodies = file_->HasCorruptCopy();
    file_->Clear();
    const unsigned int count = static_cast<unsigned int>(requests_.size());
    for (const auto& [rid, d] : requests_) DeleteBodyFile(*d);
    requests_.clear();
    nextRid_ = 1;
    // Bodies kept for records that could not be read go too: the buffer is empty.
    if (keptBodies) fileHandler_.RemoveBodiesNotNamed({});
    return count;
}

unsigned int SnfRequestStore::GetCurrentBufferSize() const {
    MutexLock_t lock(mutex_);
    uint64_t sum = 0;
    FileHandler::BodySizer sizer(bufferPath_);
    for (const auto& [rid, d] : requests_) {
        const long long size = sizer.Size(d->file);
        if (size > 0) sum += static_cast<uint64_t>(size);
    }
    return static_cast<unsigned int>(sum);
}

void SnfRequestStore::ReportLostFile(SnfTargetStore* targets) {
    // A store that never held a request has neither; one whose file went has at least one of them.
    const bool counted = targets && targets->CountsRequests();
    const bool bodies = fileHandler_.HoldsBodyBytes();
    if (!counted && !bodies) return;
    std::string what = "it is missing and has no backup copy, while ";
    if (counted) what += std::string("targets.dat counts requests") + (bodies ? " and " : "");
    if (bodies) what += "body files with data lie in the buffer directory";
    what += ": the requests were lost; the body files are kept";
    if (file_->HasCorruptCopy()) {
        LogSnfMessage(Messages::Error(Messages::SnfDataFileUnusable) << file_->GetDataPath() << what);
    } else {
        // The copy (of no bytes) keeps the body files at the next starts too, until a clear.
        file_->KeepCopy(what);
    }
}

void SnfRequestStore::SkipKeptIds() {
    MutexLock_t lock(mutex_);
    unsigned int highest = fileHandler_.HighestBodyId();
    for (const String_t& path : file_->DamagedCopies()) {
        try {
            const RandomAccessFile copy(path, "r");
            const uint64_t length = static_cast<uint64_t>(copy.Length());
            if (length <= 1) continue;
            SnfRecordCursor cursor(copy, 1, length);
            SnfScan scan;
            const auto count = [&](uint32_t rid) { highest = std::max(highest, static_cast<unsigned int>(rid)); };
            ScanRequestRecords(
                cursor, [&](const SnfRequestRecord& r) { count(r.rid); }, scan);
            // A damaged record (or one cut short) whose body path names its own RID held that ID:
            // a new request must not take it, nor the body name the copy gives it.
            for (const SnfDamage& d : scan.damaged) FindSelfNamedRids(copy, length, d.begin, d.end, count);
            if (scan.cutShortAt > 0) FindSelfNamedRids(copy, length, scan.cutShortAt, length, count);
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetSnfBufTracer, 1, "SnfRequestStore: the copy " << path << " could not be read: " << e.what());
        }
    }
    if (highest < nextRid_) return;
    // Past the last ID the IDs start again at 1; a name still taken is passed over when it comes.
    nextRid_ = highest == 0xFFFFFFFFu ? 1 : highest + 1;
    NUV_TRACE(GetSnfBufTracer, 1, "SnfRequestStore: request IDs go on from " << nextRid_ << ", above the kept ones");
}

void SnfRequestStore::WriteXmlFile(const KaPaxIo::OutputStream_t& out) const {
    MutexLock_t lock(mutex_);
    KaPaxXml::XmlWriter_t xml(out);
    xml.OpenTag("requests");
    for (const auto& [rid, d] : requests_) {
        xml.OpenTag("request");
        xml.Attribute("rid", KaPaxStr::NumToStr(rid));
        xml.Attribute("prio", KaPaxStr::NumToStr(d->prio));
        xml.Attribute("timeout", KaPaxStr::NumToStr(d->timeout));
        xml.Attribute("timestamp", KaPaxStr::NumToStr(d->timestamp));
        xml.Attribute("keep", d->keep ? "1" : "0");
        xml.Attribute("file", d->file);
        xml.Attribute("method", d->method.GetName() ? d->method.GetName() : "");
        for (const auto& t : d->targets) {
            xml.OpenTag("target");
            xml.Attribute("id", KaPaxStr::NumToStr(static_cast<int>(t.uid)));
            xml.Attribute("status", KaPaxStr::NumToStr(static_cast<int>(t.status)));
            xml.CloseTag();
        }
        xml.CloseTag();
    }
    xml.CloseTag();
    xml.Close();
}

void SnfRequestStore::TraceContent() {
    try {
        const RandomAccessFile& f = file_->File("SnfRequestStore::TraceContent()");
        f.Flush();
        const uint64_t length = static_cast<uint64_t>(f.Length());
        SnfRecordCursor cursor(f, 1, length);
        KaNuvCore::TraceText text;
        text << "SnfRequestStore: File content: ";
        SnfRequestRecord r;
        while (ReadRequestRecord(cursor, r)) {
            text << "[" << r.offset << " valid " << static_cast<int>(r.valid) << " rid " << r.rid << " prio " << r.prio
                 << " targets";
            for (const auto& [uid, state] : r.targets) text << " " << uid << ":" << state;
            text << " file " << r.path.c_str() << " method " << r.method.c_str() << "] ";
        }
        NUV_TRACE(GetSnfBufTracer, FullDumpMask, text.GetMsg());
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetSnfBufTracer, 1, "SnfRequestStore: the file content could not be read: " << e.what());
    }
}

}  // namespace KaNuvSnf
