/*
 * Keeps an index of queued requests, keyed by RID and guarded by one mutex. Each entry counts app
 * opens, running deliveries and waiting cancels, and the index keeps a running total of body bytes
 * in bufferSize_. Entries loaded from the store enter with size 0 and get their size from their
 * body file only when a size or the total is first needed. Cancel and RemoveRequests wait on
 * changed_, which state changes broadcast, and find their entry again by RID and serial after each
 * wake-up. Limit removal marks an entry as being removed, tells the application with the lock
 * released, and then deletes or keeps the stored request and drops the entry.
 */
#include "KaNuvSnf/SnfQueueItems.h"
#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfStore.h"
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
    // A deadline less than a millisecond away truncates to 0 here but still returns 1, so a waiter
    // makes one more short wait instead of giving up early.
    if (left <= 0) return Clock::now() < deadline ? 1 : 0;
    // Clamped to the largest int, so a very long wait still fits the int that the waits take.
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace

SnfQueueItems::SnfQueueItems() = default;

SnfQueueItems::~SnfQueueItems() = default;

// Opens outrank deliveries, which outrank the stored rest state, and a waiting cancel turns either
// one into its cancel-pending form; for example, opens 1, deliveries 2 and cancelsWaiting 1 gives
// CancelPendingOpened.
SnfQueueItems::E1 SnfQueueItems::Shown(const Item& item) noexcept {
    if (item.opens > 0) return item.cancelsWaiting > 0 ? CancelPendingOpened : OpenedByApp;
    if (item.deliveries > 0) return item.cancelsWaiting > 0 ? CancelPending : InDelivery;
    return item.rest;
}

SnfQueueItems::Item* SnfQueueItems::Find(unsigned int rid) {
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : &it->second;
}

const SnfQueueItems::Item* SnfQueueItems::Find(unsigned int rid) const {
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : &it->second;
}

// Matches only the same entry: an entry entered again for the RID gets a new serial, so a waiter
// that holds the old serial sees the RID as gone.
SnfQueueItems::Item* SnfQueueItems::Find(unsigned int rid, uint64_t serial) {
    Item* item = Find(rid);
    return item && item->serial == serial ? item : nullptr;
}

void SnfQueueItems::Drop(Map::iterator it) {
    // The caller holds the mutex; an unsized loaded entry has size 0 and was never added to the
    // total, so nothing wrong is subtracted.
    bufferSize_ -= it->second.fileSize;
    items_.erase(it);
    // Calls waiting for this entry look again and find it gone.
    changed_.Broadcast();
}

// Inserts, or resets in place, the entry for rid with zero counters and a fresh serial; the caller
// holds the mutex.
SnfQueueItems::Item& SnfQueueItems::EnterLocked(Map::const_iterator hint, unsigned int rid, uint64_t fileSize,
                                                uint64_t offset, int priority, E1 rest) {
    const size_t before = items_.size();
    Map::iterator it;
    try {
        it = items_.try_emplace(hint, rid);
    } catch (const std::bad_alloc&) {
        NUV_THROW(KaPaxMsg::RuntimeException_t, Snf,
                  Messages::Error(Messages::MemoryAllocation) << "SnfQueueItems::AddRequest");
    }
    // An unchanged map size means try_emplace found an existing entry, whose old size is taken out
    // of the total before the entry is reset.
    if (items_.size() == before) bufferSize_ -= it->second.fileSize;
    Item& item = it->second;
    item = Item{};
    // Only BeingWritten and Delivered are kept as rest states; any other state asked for, such as
    // OpenedByApp, is stored as Idle.
    item.rest = rest == BeingWritten || rest == Delivered ? rest : Idle;
    item.fileSize = fileSize;
    item.offset = offset;
    item.priority = priority;
    // Serials rise with each entry, so a later entry for the same RID has the higher serial.
    item.serial = nextSerial_++;
    bufferSize_ += fileSize;
    return item;
}

void SnfQueueItems::AddRequest(unsigned int rid, uint64_t fileSize, uint64_t offset, int priority, E1 state) {
    MutexLock_t lock(mutex_);
    // lower_bound gives try_emplace a hint at the position where rid belongs.
    EnterLocked(items_.lower_bound(rid), rid, fileSize, offset, priority, state);
    changed_.Broadcast();
}

// Enters store-loaded requests with size 0 and marked unsized, and remembers each body file in
// unsized_ so its size can be read later under the lock.
void SnfQueueItems::AddLoaded(KaPaxStr::String_t const& bufferPath, std::vector<Loaded> loaded) {
    MutexLock_t lock(mutex_);
    bodyBase_ = bufferPath;
    try {
        // Reserved up front so the push_back for each entered item does not need to grow the
        // vector.
        unsized_.reserve(unsized_.size() + loaded.size());
        for (Loaded& l : loaded) {
            Item& item = EnterLocked(items_.end(), l.rid, 0, l.offset, l.priority, Idle);
            item.sized = false;
            unsized_.push_back(Unsized{l.rid, item.serial, std::move(l.file)});
        }
    } catch (...) {
        // Entries entered before the failure stay in the index; waiters are still woken before the
        // exception goes on.
        changed_.Broadcast();
        throw;
    }
    // A later entry of a RID has the higher serial, and replaces the earlier one.
    const auto byRid = [](const Unsized& a, const Unsized& b) { return a.rid < b.rid; };
    // stable_sort keeps the entries of one RID in the order they were added, and sorting is
    // skipped when the list is already in order; lower_bound in the single-entry sizer needs this
    // order.
    if (!std::is_sorted(unsized_.begin(), unsized_.end(), byRid))
        std::stable_sort(unsized_.begin(), unsized_.end(), byRid);
    changed_.Broadcast();
}

// Sizes every loaded entry that is still unsized in one pass, then frees unsized_; it changes
// members from a const method, so those members are mutable.
void SnfQueueItems::SizeLoadedLocked() const {
    if (unsized_.empty()) return;
    FileHandler::BodySizer sizer(bodyBase_);
    // Both ascend by RID: one walk over the index.
    auto it = items_.begin();
    for (const Unsized& u : unsized_) {
        while (it != items_.end() && it->first < u.rid) ++it;
        if (it == items_.end()) break;
        Item& item = it->second;
        // A list record is passed over when its RID is gone, its entry was replaced (a different
        // serial), or the entry was already sized.
        if (it->first != u.rid || item.serial != u.serial || item.sized) continue;
        const long long size = sizer.Size(u.file);
        // A zero or negative result from the sizer counts as an empty body.
        item.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
        item.sized = true;
        bufferSize_ += item.fileSize;
    }
    // Swapping with an empty vector releases the capacity as well as the elements.
    std::vector<Unsized>().swap(unsized_);
}

// Sizes one entry on demand; the entry is marked sized even when no list record matches, so the
// search is not repeated.
void SnfQueueItems::SizeLoadedLocked(unsigned int rid, Item& item) const {
    if (item.sized) return;
    const auto u = std::lower_bound(unsized_.begin(), unsized_.end(), rid,
                                    [](const Unsized& a, unsigned int r) { return a.rid < r; });
    item.sized = true;
    // Entries of one RID: the last one added is this item's.
    auto match = unsized_.end();
    // Only the record whose serial equals the item's counts; records left over from earlier
    // entries of the same RID are skipped.
    for (auto i = u; i != unsized_.end() && i->rid == rid; ++i)
        if (i->serial == item.serial) match = i;
    if (match == unsized_.end()) return;
    FileHandler::BodySizer sizer(bodyBase_);
    const long long size = sizer.Size(match->file);
    item.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    bufferSize_ += item.fileSize;
}

void SnfQueueItems::RequestLoaded(unsigned int rid, uint64_t bodyBytes, uint64_t offset, int prio) {
    // Entered as Idle with its body size already known, so the entry is sized from the start.
    AddRequest(rid, bodyBytes, offset, prio, Idle);
}

// Returns the state shown before the change, or newState itself for an unknown RID. OpenedByApp
// adds one open, which CloseByApp takes back. Idle, Delivered and BeingWritten set the rest state,
// and any other state changes nothing.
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
    // Extra closes are ignored, so opens never drops below zero.
    if (!item || item->opens == 0) return;
    --item->opens;
    changed_.Broadcast();
}

SnfQueueItems::E1 SnfQueueItems::GetState(unsigned int rid) const {
    MutexLock_t lock(mutex_);
    const Item* item = Find(rid);
    return item ? Shown(*item) : Idle;
}

// Returns 1 when the entry is missing or being removed, 2 when MayStartNow refuses, and 0 after
// counting one more running delivery. Only PostponeDelivery and DeliveryPartlyDone lower that
// count, and Cancel and limit removal wait while it is above zero.
int SnfQueueItems::StartDelivery(unsigned int rid, SnfTargetStore*, SnfRequestStore*) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item || item->removing) return 1;
    if (!MayStartNow(*item)) return 2;
    ++item->deliveries;
    return 0;
}

bool SnfQueueItems::MayStartDelivery(unsigned int rid) const {
    MutexLock_t lock(mutex_);
    const Item* item = Find(rid);
    return item && !item->removing && MayStartNow(*item);
}

void SnfQueueItems::PostponeDelivery(unsigned int rid) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return;
    if (item->deliveries > 0) --item->deliveries;
    // A body still being written keeps BeingWritten; otherwise the request goes back to Idle for a
    // later attempt.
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
    // BeingWritten is kept, so a body still being written is not shown as delivered.
    if (item->rest != BeingWritten) item->rest = Delivered;
    changed_.Broadcast();
}

// Waits up to timeoutMs until the entry can go, then deletes the stored request and drops the
// entry. It returns false only when a delivery is still running at the deadline. An entry already
// being removed by the limit is left to that removal.
bool SnfQueueItems::Cancel(unsigned int rid, SnfTargetStore* targets, SnfRequestStore* requests, int timeoutMs) {
    MutexLock_t lock(mutex_);
    // A negative timeout counts as 0, so the checks are made only against the current instant.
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
        // While this call waits, cancelsWaiting makes Shown report a cancel-pending state to other
        // callers.
        ++item->cancelsWaiting;
        changed_.Wait(mutex_, left);
        // If the entry was dropped or replaced while this call waited, the cancel counts as done.
        item = Find(rid, serial);
        if (!item) return true;
        --item->cancelsWaiting;
    }
    // The stored request is deleted with the index mutex still held.
    requests->DeleteRequest(rid, targets, false, SnfStatus(SnfStatus::SNF_UNKNOWN));
    auto it = items_.find(rid);
    // Looked up again instead of reusing item, and a missing entry is skipped.
    if (it != items_.end()) Drop(it);
    return true;
}

unsigned int SnfQueueItems::Size() const {
    MutexLock_t lock(mutex_);
    return static_cast<unsigned int>(items_.size());
}

uint64_t SnfQueueItems::GetBufferSize() const {
    MutexLock_t lock(mutex_);
    SizeLoadedLocked();
    return bufferSize_;
}

// Loaded entries are sized first, so the total is complete. For example, a total of 900 plus
// additional 100 against a limit of 1000 gives true. A sum that wraps past the top of uint64_t
// also counts as reaching the limit, and an empty index gives false.
bool SnfQueueItems::SizeLimitReached(uint64_t limit, unsigned int additional) const {
    MutexLock_t lock(mutex_);
    // Body sizes only add up: the walk in RID order that stops at the limit gives the same answer.
    if (items_.empty()) return false;
    SizeLoadedLocked();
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
    auto it = items_.find(rid);
    if (it == items_.end()) return 0;
    // Sizes only this entry if it came from the store unsized, not every loaded entry.
    SizeLoadedLocked(rid, it->second);
    return it->second.fileSize;
}

void SnfQueueItems::UpdateFileSize(unsigned int rid, uint64_t fileSize) {
    MutexLock_t lock(mutex_);
    Item* item = Find(rid);
    if (!item) return;
    // Replaces the entry's share of the total. For an unsized loaded entry the old share is 0, and
    // marking it sized stops a later sizing pass from adding it a second time.
    bufferSize_ = bufferSize_ - item->fileSize + fileSize;
    item->fileSize = fileSize;
    item->sized = true;
}

// Walks the entries in RID order and removes each one whose priority is at or below
// priorityBoundary, adding the bytes it frees to freed. It returns freed > 0, so bytes the caller
// already counted in freed also give true.
bool SnfQueueItems::RemoveRequests(int priorityBoundary, SnfTargetStore* targets, SnfRequestStore* requests,
                                   INotify* notify, uint64_t& freed, Clock::time_point deadline) {
    MutexLock_t lock(mutex_);
    // What a removal frees is known before its body goes.
    SizeLoadedLocked();
    unsigned int from = 0;
    for (;;) {
        // The walk resumes by key with lower_bound rather than by iterator, because waits and the
        // notification release the mutex and entries may be erased or added meanwhile.
        auto it = items_.lower_bound(from);
        if (it == items_.end()) break;
        const unsigned int rid = it->first;
        Item* item = &it->second;
        // A request another removal has taken is not this walk's.
        if (item->priority <= priorityBoundary && !item->removing && !item->removalWaiting) {
            const uint64_t serial = item->serial;
            // A running delivery is never cut: wait until the last one has ended, while there is
            // time. A target may hold a delivery for long; the send that waits here must not.
            bool held = false;
            const bool delivering = item->deliveries > 0;
            while (item && item->deliveries > 0) {
                const int left = MsLeft(deadline);
                if (left == 0) {
                    held = true;
                    break;
                }
                // removalWaiting keeps another removal walk from taking this entry while this one
                // waits.
                item->removalWaiting = true;
                changed_.Wait(mutex_, left);
                item = Find(rid, serial);
                if (item) item->removalWaiting = false;
            }
            // A delivery still running at the deadline leaves the entry in place for now.
            if (held) item = nullptr;
            SnfRequestStore::RequestData data;
            // Request data is read only for an entry that is still present; otherwise data stays
            // empty.
            const bool stored = item && requests->GetRequestData(rid, data);
            // A request whose every target is done is being finished: its finisher tells the
            // application and removes it.
            bool pending = false;
            // One target still pending or unknown among finished ones makes pending true; a stored
            // request with no targets gives false and is not removed here.
            for (const auto& t : data.targets)
                pending = pending || t.status == SnfStatus::SNF_PENDING || t.status == SnfStatus::SNF_UNKNOWN;
            // Removed when the store no longer holds the request, in which case only its bytes are
            // counted, or when some target is still pending or unknown.
            if (item && (!stored || pending)) {
                RemoveOne(rid, *item, stored, data.keep, targets, requests, notify, freed, lock);
            } else if (item && delivering) {
                // The delivery waited for finished the request: its room comes free once the
                // finisher has removed it, which is waited for within the same bound, so that the
                // caller that counts the buffer again finds that room.
                while (item && MsLeft(deadline) > 0) {
                    changed_.Wait(mutex_, MsLeft(deadline));
                    item = Find(rid, serial);
                }
            }
        }
        // Stopping at the largest RID keeps rid + 1 from wrapping to 0 and restarting the walk.
        if (rid == 0xFFFFFFFFu) break;
        from = rid + 1;
    }
    return freed > 0;
}

bool SnfQueueItems::RemoveRequests(int priorityBoundary, SnfTargetStore* targets, SnfRequestStore* requests,
                                   INotify* notify, uint64_t& freed) {
    // The same walk, with a deadline of SnfStore::LimitRemovalWaitMs from now.
    return RemoveRequests(priorityBoundary, targets, requests, notify, freed,
                          Clock::now() + std::chrono::milliseconds(SnfStore::LimitRemovalWaitMs));
}

// Called with the lock held and item found. Marking the entry as being removed makes StartDelivery
// refuse it and Cancel leave it to this removal. The entry's size is added to freed only if it is
// still present once the handler returns.
void SnfQueueItems::RemoveOne(unsigned int rid, Item& item, bool stored, bool keep, SnfTargetStore* targets,
                              SnfRequestStore* requests, INotify* notify, uint64_t& freed, MutexLock_t& lock) {
    const uint64_t serial = item.serial;
    // Sized before anything is deleted, so freed counts the body that goes.
    SizeLoadedLocked(rid, item);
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
                // The handler's exception is held until the removal has finished and then rethrown
                // at the end.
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
            freed += it->second.fileSize;
            Drop(it);
        }
    } catch (...) {
        // The lock is taken back if the exception left it released, before the entry is touched.
        if (!lock.IsLocked()) lock.Lock();
        if (Item* still = Find(rid, serial)) {
            // Clearing the removing mark lets a later cancel or removal take the entry, and
            // waiters are woken to see this.
            still->removing = false;
            changed_.Broadcast();
        }
        throw;
    }
    if (failure) std::rethrow_exception(failure);
}

void SnfQueueItems::Clear() {
    MutexLock_t lock(mutex_);
    // Waiters woken by this call find nothing by RID and serial: Cancel then returns true and a
    // removal walk moves on.
    items_.clear();
    bufferSize_ = 0;
    std::vector<Unsized>().swap(unsized_);
    changed_.Broadcast();
}

}  // namespace KaNuvSnf
