#include "KaNuvSnf/SnfStore.h"
#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/BufferLimitReachedException.h"
#include "KaNuvSnf/DeliveryQueueMember.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/IAddDeliveryOrder.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/ISnfRequestData.h"
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaNuvSnf/SnfDataFile.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfStoreConfig.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaPaxIo/FileSystem_i.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;

namespace {

bool HasPending(const SnfRequestStore::RequestData& d) {
    for (const auto& t : d.targets)
        if (SnfRequestStore::IsPending(t)) return true;
    return false;
}

DeliveryQueueMember Order(unsigned int rid, const SnfRequestStore::RequestData& d, unsigned int uid,
                          const String_t& targetId) {
    DeliveryQueueMember m;
    m.createTime = d.timestamp;
    m.expiryTime = d.timeout;
    m.priority = DeliveryQueueMember::PriorityByte(d.prio);
    m.rid = rid;
    m.targetUid = uid;
    m.targetId = targetId;
    m.filename = d.file;
    m.method = d.method;
    return m;
}

}  // namespace

SnfStore::SnfStore(const KaPaxConfig::Configuration_t& cfg) : SnfStore(SnfStoreConfig::Read(cfg)) {}

SnfStore::SnfStore(const SnfStoreConfig& settings)
    : stores_(SnfBufferStores::Open(settings.bufferPath, this)),
      targets_(stores_->Targets()),
      requests_(stores_->Requests()),
      maxBufferSize_(settings.maxBufferSize),
      priorityBoundary_(settings.priorityBoundary) {
    // Nothing may throw past this point: the stores name this facade already.
    KaNuvCore::Quietly([&] {
        NUV_TRACE(GetSnfBufTracer, 1,
                  "SnfStore: buffer " << stores_->GetBufferPath() << " limit " << maxBufferSize_ << " boundary "
                                      << priorityBoundary_);
    });
}

SnfStore::~SnfStore() { stores_->Release(this); }

String_t SnfStore::GetBufferPath() const { return stores_->GetBufferPath(); }
const SnfTargetStore* SnfStore::GetTargetStore() const { return &targets_; }
const SnfRequestStore* SnfStore::GetRequestStore() const { return &requests_; }
FileHandler& SnfStore::GetFileHandler() { return requests_.GetFileHandler(); }

void SnfStore::Flush() {
    requests_.Flush();
    targets_.Flush();
}

void SnfStore::WriteOut() {
    requests_.WriteOut();
    targets_.WriteOut();
}

void SnfStore::CompactForLimit() {
    targets_.WriteFileIfChanged();
    requests_.WriteFileIfChanged();
}

void SnfStore::ReadFile() {
    items_.Clear();
    Recover();
    // A request with nothing left to deliver is one the limit removed and kept for its status.
    std::vector<SnfQueueItems::Loaded> loaded;
    loaded.reserve(requests_.Size());
    requests_.ForEachRequest([&](unsigned int rid, const SnfRequestStore::RequestData& d) {
        if (HasPending(d)) loaded.push_back(SnfQueueItems::Loaded{rid, d.file, d.offset, d.prio});
    });
    // The index sizes the bodies when it is first asked for a size, with the store unlocked.
    items_.AddLoaded(requests_.GetBufferPath(), std::move(loaded));
}

void SnfStore::Recover() {
    // Only a request with a pending target the target store does not know, or with nothing
    // pending, has anything to recover; the rest are passed over without a copy.
    std::vector<unsigned int> candidates;
    requests_.ForEachRequest([&](unsigned int rid, const SnfRequestStore::RequestData& d) {
        bool pending = false;
        bool unknown = false;
        String_t id;
        for (const auto& t : d.targets) {
            if (!SnfRequestStore::IsPending(t)) continue;
            pending = true;
            if (!targets_.GetTargetID(t.uid, id)) unknown = true;
        }
        if (unknown || (!pending && !d.keep)) candidates.push_back(rid);
    });
    // A pending target the target store lacks keeps its request as it is: pending, without an
    // order, its UID kept from new targets, for whoever restores the target from the damaged copy
    // or cancels the request. When the target store may have lost it (damaged bytes, a file moved
    // aside, a changed UID or valid byte there) the target file is copied; when it was read whole,
    // the request's own record holds a changed UID, and the request file is copied.
    unsigned int keptForRecovery = 0;
    std::string changedUids;
    for (const unsigned int rid : candidates) {
        SnfRequestStore::RequestData d;
        if (!requests_.GetRequestData(rid, d)) continue;
        bool lost = false;
        bool changed = false;
        for (const auto& t : d.targets) {
            String_t id;
            if (!SnfRequestStore::IsPending(t) || targets_.GetTargetID(t.uid, id)) continue;
            (targets_.MayHaveLost(t.uid) ? lost : changed) = true;
        }
        if (lost) ++keptForRecovery;
        if (changed && changedUids.size() < 200) changedUids += (changedUids.empty() ? "" : ", ") + std::to_string(rid);
        if (lost || changed || HasPending(d)) continue;
        // Nothing left to deliver, yet the record was not ended. A request kept for its status
        // stays as it is; any other keeps its body too (a pending state changed into a final one
        // by damage looks the same), with an ERROR naming it, until it is deleted.
        if (d.keep) continue;
        LogSnfMessage(Messages::Error(Messages::SnfFinishedKept) << rid << (requests_.GetBufferPath() + d.file));
    }
    if (keptForRecovery > 0) targets_.KeepForRecovery(keptForRecovery);
    if (!changedUids.empty())
        requests_.KeepDamagedCopy("the requests " + changedUids +
                                  " name targets that the target file, read whole, does not hold (a changed UID "
                                  "looks like this); they are kept, with their bodies, and wait undelivered until "
                                  "the targets are restored or the requests canceled");
    Flush();
}

void SnfStore::WriteFile(A1 which) {
    if (which != RequestFile) targets_.WriteFile();
    if (which != TargetFile) requests_.WriteFile();
}

int SnfStore::Clear(int which) {
    if (which != -1) {
        WriteFile(BothFiles);
        return static_cast<int>(requests_.Clear(which));
    }
    // The request file is emptied first, and nothing else changes when that fails (the exception
    // passes on). Targets left in their file after that name no request: the next start drops them.
    const unsigned int answer = requests_.Clear(which);
    // Request IDs start again at 1: entries of the old requests would be taken for the new ones.
    items_.Clear();
    {
        std::lock_guard<std::mutex> lock(finishingMutex_);
        finishing_.clear();
    }
    // Last: a target file that cannot be emptied makes the clear fail (the exception passes on)
    // with the requests gone already.
    targets_.Clear();
    return static_cast<int>(answer);
}

unsigned int SnfStore::AddRequest(const ISnfRequestData& request, String_t& fullPath, String_t& relativePath,
                                  const SnfOutputRequest::Options& options) {
    const uint64_t inMemory = request.GetBufferedBytes();
    StringList texts;
    StringList ids;
    request.GetTargets(texts, ids);
    // The record this add appends counts too (at least its fixed part): the limit covers the data
    // files, and a request must not pass it only because its body is still empty.
    const uint64_t recordBytes =
        SnfRequestStore::RecordHeaderBytes + static_cast<uint64_t>(texts.GetCount()) * SnfRequestStore::TargetPairBytes;
    CheckBufferLimitSize(request.GetPriority(), inMemory + recordBytes);

    std::vector<URI_t> uris;
    std::vector<String_t> targetIds;
    ids.Reset();
    for (texts.Reset(); !texts.IsAtEnd(); texts.Next()) {
        uris.emplace_back(texts.GetCurrent());
        targetIds.push_back(ids.IsAtEnd() ? String_t("") : ids.GetCurrent());
        ids.Next();
    }

    SnfRequestStore::RequestData d;
    d.valid = 0;
    d.prio = request.GetPriority();
    d.timestamp = static_cast<int>(std::time(nullptr));
    d.timeout = request.GetTimeout() > 0 ? d.timestamp + request.GetTimeout() : 0;
    d.keep = request.GetKeepStatus();
    d.method = SnfOutputRequest::OptionsImpl::GetImpl(options).GetHttpMethod();
    unsigned int rid = 0;
    try {
        for (size_t i = 0; i < uris.size(); ++i) {
            SnfRequestStore::TargetEntry t;
            t.uid = targets_.AddURI(uris[i], targetIds[i]);
            t.status = SnfStatus::SNF_PENDING;
            d.targets.push_back(t);
        }
        rid = requests_.AddRequest(d, fullPath, relativePath);
    } catch (...) {
        // The targets entered for a request that never came to be are counted down again.
        for (const auto& t : d.targets) KaNuvCore::Quietly([&] { targets_.DecreaseNumOfRequests(t.uid); });
        throw;
    }
    SnfRequestStore::RequestData stored;
    requests_.GetRequestData(rid, stored);
    items_.AddRequest(rid, inMemory, stored.offset, d.prio, SnfQueueItems::BeingWritten);

    if (IAddDeliveryOrder* orders = orders_.load()) {
        d.file = relativePath;
        for (size_t i = 0; i < uris.size(); ++i) {
            DeliveryQueueMember m = Order(rid, d, d.targets[i].uid, targetIds[i]);
            orders->AddDeliveryOrder(m);
        }
    }
    // Not synced: nothing of a request needs to be on the disk before its valid mark, which syncs
    // its record (and a new target's) then.
    WriteOut();
    return rid;
}

void SnfStore::CheckBufferLimitSize(int priority, uint64_t size) {
    if (maxBufferSize_ <= 0) return;
    const uint64_t limit = static_cast<uint64_t>(maxBufferSize_);
    uint64_t current = GetCurrentBufferSize64();
    // One bound for every wait of this check, however many rounds of removal it takes.
    const auto removalDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitRemovalWaitMs);
    if (current + size > limit) {
        // Compacting both data files may free enough.
        CompactForLimit();
        current = GetCurrentBufferSize64();
    }
    for (;;) {
        if (current + size <= limit) {
            CompactForLimit();
            return;
        }
        if (priority < priorityBoundary_) {
            NUV_TRACE(GetSnfBufTracer, 1, "SnfStore: priority too low for freeing buffer space");
            break;
        }
        // The buffer is counted again after each band: a delivery the removal waited for may have
        // ended with its request finished, which its finisher removes (the removal waits for that
        // too), so room comes free that this removal did not free itself. A round that leaves the
        // buffer no smaller gives up.
        const uint64_t before = current;
        for (int band = 1; band <= priorityBoundary_ && band < priority; ++band) {
            uint64_t freed = 0;
            const bool removed =
                items_.RemoveRequests(band, &targets_, &requests_, handler_.load(), freed, removalDeadline);
            current = GetCurrentBufferSize64();
            if (removed || current < before) break;
        }
        if (current >= before) break;
    }
    CompactForLimit();
    NUV_THROW(BufferLimitReachedException, SnfBuf, Messages::Error(Messages::SnfBufferLimitReached));
}

void SnfStore::UpdateFileSize(unsigned int rid, uint64_t size) { items_.UpdateFileSize(rid, size); }

void SnfStore::SetValidFlag(unsigned int rid) {
    requests_.SetValidFlag(rid, &targets_);
    items_.SetState(rid, SnfQueueItems::Idle);
    // The mark has synced what the request needs; what is left are the targets' usage counts,
    // which the next start counts again.
    WriteOut();
}

SnfBufferedRequest SnfStore::GetBufferedRequest(unsigned int rid) {
    SnfRequestStore::RequestData d;
    String_t full;
    String_t relative;
    if (!requests_.GetBufferedRequest(rid, d, full, relative)) return SnfBufferedRequest();
    SnfBufferedRequest request(new SnfBufferedRequestImpl(rid, d));
    const SnfQueueItems::E1 previous = items_.SetState(rid, SnfQueueItems::OpenedByApp);
    request->SetQueueIndex(&items_, previous);
    struct stat st {};
    if (KaPaxIo::FileSystem_i::Current().Stat(full.c_str(), st) != 0)
        NUV_TRACE(GetSnfBufTracer, 1, "SnfStore: file " << full << " doesn't exist!");
    // A failure to open passes on; the handle's release then ends the open in the index.
    request->Attach(FileHandler::OpenBodyStream(full, relative));
    return request;
}

RequestStatus SnfStore::GetRequestStatus(unsigned int rid) const {
    int timedOut = 0;
    return RequestStatus(requests_.GetRequestStatus(rid, timedOut));
}

SnfStatus SnfStore::GetRequestSnfStatus(unsigned int rid) const { return GetRequestStatus(rid).GetStatus(); }

SnfStatus SnfStore::GetRequestSnfStatus(unsigned int rid, const URI_t& target) const {
    const unsigned int uid = targets_.GetUriID(target);
    if (uid == 0) return SnfStatus();
    return requests_.GetSnfStatus(rid, uid);
}

KeyList SnfStore::GetKeyList() const { return KeyList(requests_.GetKeyList()); }

bool SnfStore::GetURI(unsigned int uid, URI_t& uri, String_t& targetId) const {
    return targets_.GetURI(uid, uri, targetId);
}

bool SnfStore::IsTargetInBuffer(const String_t& target) const { return targets_.IsTargetInBuffer(target); }

unsigned int SnfStore::GetRequestCount() const { return items_.Size(); }

unsigned int SnfStore::GetRequestCount(const String_t& pattern) const { return targets_.GetRequestCount(pattern); }

uint64_t SnfStore::GetCurrentBufferSize64() const {
    return items_.GetBufferSize() + requests_.GetFileSize() + targets_.GetFileSize();
}

unsigned int SnfStore::GetCurrentBufferSize() const { return SnfQueueItems::Saturate32(GetCurrentBufferSize64()); }

uint64_t SnfStore::GetFileSize(unsigned int rid) const { return items_.GetFileSize(rid); }

int SnfStore::StartDelivery(unsigned int rid) { return items_.StartDelivery(rid, &targets_, &requests_); }

bool SnfStore::MayStartDelivery(unsigned int rid) const { return items_.MayStartDelivery(rid); }

void SnfStore::PostponeDelivery(unsigned int rid) {
    items_.PostponeDelivery(rid);
    EndedDelivery(rid);
}

void SnfStore::DeliveryPartlyDone(unsigned int rid, unsigned int uid, const SnfStatus& status) {
    bool done = false;
    // The outcome is on record before the delivery ends: a cancel waiting for it goes on at once.
    // The last one reaches the file only with a record that outlives it: the end of the record,
    // written next, stands for every state in it (a crash before it delivers the request again).
    requests_.UpdateStatus(rid, uid, status, done, true);
    items_.DeliveryPartlyDone(rid);
    if (done) {
        try {
            DeliveryDone(rid, uid);
        } catch (...) {
            KaNuvCore::Quietly([&] { requests_.WriteStatuses(rid); });
            throw;
        }
        requests_.WriteStatuses(rid);
    } else {
        EndedDelivery(rid);
    }
    Flush();
}

bool SnfStore::NotifyApp(unsigned int rid, unsigned int uid) {
    INotify* handler = handler_.load();
    if (!handler) return false;
    int timedOut = 0;
    RequestStatus view(requests_.GetRequestStatus(rid, timedOut));
    if (timedOut == 0) {
        handler->RequestProcessingFinished(rid, view);
        return true;
    }
    SnfBufferedRequest request;
    try {
        request = GetBufferedRequest(rid);
        if (request.IsNull()) {
            NUV_TRACE(GetSnfBufTracer, 1, "SnfStore: SnfBufferedRequest invalid");
        } else {
            handler->RequestTimedOut(rid, view, request);
            URI_t uri;
            String_t targetId;
            GetURI(uid, uri, targetId);
            if (rcMode_.load()) handler->RequestTimedOut(rid, view, request, uri);
            request.Close();
        }
    } catch (...) {
        NUV_TRACE(GetSnfBufTracer, 1, "SnfStore: couldn't create SnfBufferedRequest");
        // The request must not stay open: it could never be removed.
        if (!request.IsNull()) KaNuvCore::Quietly([&] { request.Close(); });
    }
    return true;
}

void SnfStore::DeliveryDone(unsigned int rid, unsigned int uid) {
    std::exception_ptr failure;
    try {
        NotifyApp(rid, uid);
    } catch (...) {
        // The handler's exception reaches the caller once the request is finished.
        failure = std::current_exception();
    }
    items_.DeliveryDone(rid);
    // The request leaves the store whether or not it asked to keep its status, and whether or not
    // the application was told; its record and body go once no delivery of it runs any more.
    RemoveFinished(rid);
    Flush();
    if (failure) std::rethrow_exception(failure);
}

void SnfStore::DeliveryDone(unsigned int rid, const String_t& target) {
    URI_t uri;
    const unsigned int uid = targets_.GetURI(target, uri) ? targets_.GetUriID(uri) : 0;
    DeliveryDone(rid, uid);
}

void SnfStore::RemoveFinished(unsigned int rid) {
    {
        std::lock_guard<std::mutex> lock(finishingMutex_);
        finishing_.insert(rid);
    }
    if (items_.Cancel(rid, &targets_, &requests_, CancelWaitMs)) {
        // Kept for its status after a removal by the limit, it is no longer in the index.
        requests_.DeleteRequest(rid, &targets_, false, SnfStatus());
        std::lock_guard<std::mutex> lock(finishingMutex_);
        finishing_.erase(rid);
    } else {
        NUV_TRACE(GetSnfBufTracer, 1, "SnfStore: request " << rid << " leaves when its last delivery ends");
    }
}

void SnfStore::EndedDelivery(unsigned int rid) {
    {
        std::lock_guard<std::mutex> lock(finishingMutex_);
        if (finishing_.count(rid) == 0) return;
    }
    if (items_.Cancel(rid, &targets_, &requests_, 0)) {
        std::lock_guard<std::mutex> lock(finishingMutex_);
        finishing_.erase(rid);
    }
}

bool SnfStore::Cancel(unsigned int rid) {
    const bool canceled = items_.Cancel(rid, &targets_, &requests_, CancelWaitMs);
    if (canceled) {
        // A request kept for its status after a removal by the limit is no longer in the index.
        requests_.DeleteRequest(rid, &targets_, false, SnfStatus());
        std::lock_guard<std::mutex> lock(finishingMutex_);
        finishing_.erase(rid);
    }
    Flush();
    return canceled;
}

void SnfStore::FinishAll(UIntList finished, unsigned int uid) {
    std::exception_ptr failure;
    for (finished.Reset(); !finished.IsAtEnd(); finished.Next()) {
        try {
            DeliveryDone(finished.GetCurrent(), uid);
        } catch (...) {
            // Every listed request is finished; the first handler exception then passes on.
            if (!failure) failure = std::current_exception();
        }
    }
    Flush();
    if (failure) std::rethrow_exception(failure);
}

int SnfStore::Cancel(const String_t& pattern) {
    const UIntList finished = targets_.Cancel(pattern, &requests_);
    // The canceled targets have left the target store: the first still matching, if any, is named.
    URI_t uri;
    const unsigned int uid = targets_.GetURI(pattern, uri) ? targets_.GetUriID(uri) : 0;
    FinishAll(finished, uid);
    return finished.GetCount();
}

unsigned int SnfStore::ChangeUri(const URI_t& from, const URI_t& to, const String_t& targetId, bool setTargetID) {
    // When `to` is a stored target already, the pending entries of `from` join it under its number,
    // and the orders queued for them, which name the number of `from`, find no target any more:
    // the requests whose entry joins get an order of their own for `to`.
    const unsigned int fromUid = targets_.GetUriID(from);
    const unsigned int toUid = targets_.GetUriID(to);
    std::vector<unsigned int> joining;
    if (fromUid != 0 && toUid != 0 && fromUid != toUid) {
        requests_.ForEachRequest([&](unsigned int rid, const SnfRequestStore::RequestData& d) {
            bool pendingFrom = false;
            bool hasTo = false;
            for (const auto& t : d.targets) {
                pendingFrom = pendingFrom || (t.uid == fromUid && SnfRequestStore::IsPending(t));
                hasTo = hasTo || t.uid == toUid;
            }
            if (pendingFrom && !hasTo) joining.push_back(rid);
        });
    }
    unsigned int oldUid = 0;
    const unsigned int newUid = targets_.ChangeUri(from, to, targetId, setTargetID, oldUid);
    if (newUid != oldUid) FinishAll(requests_.ChangeURIIDs(oldUid, newUid), newUid);
    String_t newTargetId;
    IAddDeliveryOrder* orders = orders_.load();
    if (!orders || joining.empty() || !targets_.GetTargetID(newUid, newTargetId)) return newUid;
    for (const unsigned int rid : joining) {
        SnfRequestStore::RequestData d;
        if (!requests_.GetRequestData(rid, d)) continue;
        DeliveryQueueMember m = Order(rid, d, newUid, newTargetId);
        orders->AddDeliveryOrder(m);
    }
    return newUid;
}

void SnfStore::FillQueues(IAddDeliveryOrder* handler) {
    ReadFile();
    if (!handler) return;
    // The orders are made with the stores locked and handed out with them unlocked.
    std::vector<DeliveryQueueMember> orders;
    orders.reserve(requests_.Size());
    requests_.ForEachRequest([&](unsigned int rid, const SnfRequestStore::RequestData& d) {
        for (const auto& t : d.targets) {
            String_t targetId;
            if (!SnfRequestStore::IsPending(t) || !targets_.GetTargetID(t.uid, targetId)) continue;
            orders.push_back(Order(rid, d, t.uid, targetId));
        }
    });
    handler->AddDeliveryOrders(orders);
}

}  // namespace KaNuvSnf
