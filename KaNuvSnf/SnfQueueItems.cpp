#include "KaNuvSnf/SnfQueueItems.h"
#include <chrono>
#include <exception>
#include <new>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxThread::MutexLock_t;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 1 while any time is left, 0 when none is.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Clock::now() < deadline ? 1 : 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace

struct SnfQueueItems::Item {
    // The state the entry rests in when no delivery runs and it is not open: BeingWritten, Idle
    // or Delivered.
    E1 rest = Idle;
    uint64_t fileSize = 0;
    uint64_t offset = 0;
    int priority = 0;
    // Tells this entry from a later one of the same RID.
    uint64_t serial = 0;
    // Deliveries running (a request goes to its targets on several hosts at once).
    unsigned int deliveries = 0;
    // Buffered requests the application holds open on it.
    unsigned int opens = 0;
    // Cancels waiting for it; a removal for the limit waiting for its deliveries.
    unsigned int cancelsWaiting = 0;
    bool removalWaiting = false;
    // A removal for the limit has taken it (its handler may be running): it leaves.
    bool removing = false;
};

SnfQueueItems::SnfQueueItems() = default;

SnfQueueItems::~SnfQueueItems() = default;

SnfQueueItems::E1 SnfQueueItems::Shown(const Item& item) noexcept {
    if (item.opens > 0) return item.cancelsWaiting > 0 ? CancelPendingOpened : OpenedByApp;
    if (item.deliveries > 0) return item.cancelsWaiting > 0 ? CancelPending : InDelivery;
    return item.rest;
}

SnfQueueItems::Item* SnfQueueItems::Find(unsigned int rid) const {
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : it->second.get();
}

SnfQueueItems::Item* SnfQueueItems::Find(unsigned int rid, uint64_t serial) const {
    Item* item = Find(rid);
    return item && item->serial == serial ? item : nullptr;
}

void SnfQueueItems::Drop(Map::iterator it) {
    bufferSize_ -= it->second->fileSize;
    items_.erase(it);
    // Calls waiting for this entry look again and find it gone.
    changed_.Broadcast();
}

void SnfQueueItems::AddRequest(unsigned int rid, uint64_t fileSize, uint64_t offset, int priority, E1 state) {
    MutexLock_t lock(mutex_);
    std::unique_ptr<Item> item(new (std::nothrow) Item);
    if (!item)
        NUV_THROW(KaPaxMsg::RuntimeException_t, Snf,
                  Messages::Error(Messages::MemoryAllocation) << "SnfQueueItems::AddRequest");
    item->rest = state == BeingWritten || state == Delivered ? state : Idle;
    item->fileSize = fileSize;
    item->offset = offset;
    item->priority = priority;
    item->serial = nextSerial_++;
    std::unique_ptr<Item>& slot = items_[rid];
    if (slot) bufferSize_ -= slot->fileSize;
    slot = std::move(item);
    bufferSize_ += fileSize;
    changed_.Broadcast();
}

void SnfQueueItems::RequestLoaded(unsigned int rid, uint64_t bodyBytes, uint64_t offset, int prio) {
    AddRequest(rid, bodyBytes, offset, prio, Idle);
}

SnfQueueItems::E1 SnfQueueItems::SetState(unsigned int rid, E1 newState) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return newState;
    const E1 old = Shown(*item);
    switch (newState) {
        case OpenedByApp: ++item->opens; break;
        case Idle:
        case Delivered:
        case BeingWritten: item->rest = newState; break;
        default: break;
    }
    return old;
}

void SnfQueueItems::CloseByApp(unsigned int rid) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item || item->opens == 0) return;
    --item->opens;
    changed_.Broadcast();
}

SnfQueueItems::E1 SnfQueueItems::GetState(unsigned int rid) const {
    MutexLock_t lock(mutex_);
    const Item* item = Find(rid);
    return item ? Shown(*item) : Idle;
}

int SnfQueueItems::StartDelivery(unsigned int rid, SnfTargetStore*, SnfRequestStore*) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item || item->removing) return 1;
    if (item->rest == BeingWritten || item->opens > 0 || item->cancelsWaiting > 0 || item->removalWaiting) return 2;
    ++item->deliveries;
    return 0;
}

void SnfQueueItems::PostponeDelivery(unsigned int rid) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return;
    if (item->deliveries > 0) --item->deliveries;
    if (item->rest != BeingWritten) item->rest = Idle;
    changed_.Broadcast();
}

void SnfQueueItems::DeliveryPartlyDone(unsigned int rid) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return;
    if (item->deliveries > 0) --item->deliveries;
    if (item->rest != BeingWritten) item->rest = Delivered;
    changed_.Broadcast();
}

void SnfQueueItems::DeliveryDone(unsigned int rid) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return;
    if (item->rest != BeingWritten) item->rest = Delivered;
    changed_.Broadcast();
}

bool SnfQueueItems::Cancel(unsigned int rid, SnfTargetStore* targets, SnfRequestStore* requests, int timeoutMs) {
    MutexLock_t lock(mutex_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    Item* item = Find(rid);
    if (!item) return true;
    const uint64_t serial = item->serial;
    for (;;) {
        // Decided afresh after every wake-up: the entry may have changed or gone meanwhile.
        const int left = MsLeft(deadline);
        bool wait = false;
        if (item->removing) {
            // The limit removes it: done, once the removal has finished or the time is up.
            if (left == 0) return true;
            wait = true;
        } else if (item->deliveries > 0) {
            if (left == 0) return false;
            wait = true;
        } else if (item->opens > 0 && left > 0) {
            wait = true;
        }
        if (!wait) break;
        ++item->cancelsWaiting;
        changed_.Wait(mutex_, left);
        item = Find(rid, serial);
        if (!item) return true;
        --item->cancelsWaiting;
    }
    requests->DeleteRequest(rid, targets, false, SnfStatus(SnfStatus::SNF_UNKNOWN));
    auto it = items_.find(rid);
    if (it != items_.end()) Drop(it);
    return true;
}

unsigned int SnfQueueItems::Size() const {
    MutexLock_t lock(mutex_);
    return static_cast<unsigned int>(items_.size());
}

uint64_t SnfQueueItems::GetBufferSize() const {
    MutexLock_t lock(mutex_);
    return bufferSize_;
}

bool SnfQueueItems::SizeLimitReached(uint64_t limit, unsigned int additional) const {
    MutexLock_t lock(mutex_);
    // Body sizes only add up: the walk in RID order that stops at the limit gives the same answer.
    if (items_.empty()) return false;
    const uint64_t sum = bufferSize_ + additional;
    return sum < bufferSize_ || sum >= limit;
}

uint64_t SnfQueueItems::GetOffset(unsigned int rid) const {
    MutexLock_t lock(mutex_);
    const Item* item = Find(rid);
    return item ? item->offset : 0;
}

uint64_t SnfQueueItems::GetFileSize(unsigned int rid) const {
    MutexLock_t lock(mutex_);
    const Item* item = Find(rid);
    return item ? item->fileSize : 0;
}

void SnfQueueItems::UpdateFileSize(unsigned int rid, uint64_t fileSize) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return;
    bufferSize_ = bufferSize_ - item->fileSize + fileSize;
    item->fileSize = fileSize;
}

bool SnfQueueItems::RemoveRequests(int priorityBoundary, SnfTargetStore* targets, SnfRequestStore* requests,
                                   INotify* notify, uint64_t& freed) {
    MutexLock_t lock(mutex_);
    unsigned int from = 0;
    for (;;) {
        auto it = items_.lower_bound(from);
        if (it == items_.end()) break;
        const unsigned int rid = it->first;
        Item* item = it->second.get();
        // A request another removal has taken is not this walk's.
        if (item->priority <= priorityBoundary && !item->removing && !item->removalWaiting) {
            const uint64_t serial = item->serial;
            // A running delivery is never cut: wait until the last one has ended.
            while (item && item->deliveries > 0) {
                item->removalWaiting = true;
                changed_.Wait(mutex_, RemoveWaitSliceMs);
                item = Find(rid, serial);
                if (item) item->removalWaiting = false;
            }
            SnfRequestStore::RequestData data;
            const bool stored = item && requests->GetRequestData(rid, data);
            // A request whose every target is done is being finished: its finisher tells the
            // application and removes it.
            bool pending = false;
            for (const auto& t : data.targets)
                pending = pending || t.status == SnfStatus::SNF_PENDING || t.status == SnfStatus::SNF_UNKNOWN;
            if (item && (!stored || pending))
                RemoveOne(rid, *item, stored, data.keep, targets, requests, notify, freed, lock);
        }
        if (rid == 0xFFFFFFFFu) break;
        from = rid + 1;
    }
    return freed > 0;
}

void SnfQueueItems::RemoveOne(unsigned int rid, Item& item, bool stored, bool keep, SnfTargetStore* targets,
                              SnfRequestStore* requests, INotify* notify, uint64_t& freed, MutexLock_t& lock) {
    const uint64_t serial = item.serial;
    item.removing = true;
    std::exception_ptr failure;
    try {
        if (stored) requests->SetTargetStatus(rid, SnfStatus(SnfStatus::SNF_REMOVED_BY_LIMIT));
        if (stored && notify) {
            int timedOut = 0;
            RequestStatus view(requests->GetRequestStatus(rid, timedOut));
            // The handler may call the client (counts, views, cancels): the index is not held.
            lock.Unlock();
            try {
                notify->RequestProcessingFinished(rid, view);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.Lock();
        }
        // Gone meanwhile (the buffer was cleared): nothing left to delete.
        if (Find(rid, serial)) {
            if (!stored) {
                // An entry the request store no longer holds only counts bytes.
            } else if (keep) {
                // Kept with its states (6 where it was pending); only the body goes.
                requests->DeliveryDone(rid, targets, false);
                requests->Flush();
            } else {
                requests->DeleteRequest(rid, targets, false, SnfStatus(SnfStatus::SNF_REMOVED_BY_LIMIT));
            }
            auto it = items_.find(rid);
            freed += it->second->fileSize;
            Drop(it);
        }
    } catch (...) {
        if (!lock.IsLocked()) lock.Lock();
        if (Item* still = Find(rid, serial)) {
            still->removing = false;
            changed_.Broadcast();
        }
        throw;
    }
    if (failure) std::rethrow_exception(failure);
}

void SnfQueueItems::Clear() {
    MutexLock_t lock(mutex_);
    items_.clear();
    bufferSize_ = 0;
    changed_.Broadcast();
}

}  // namespace KaNuvSnf
