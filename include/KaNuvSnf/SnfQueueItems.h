// The in-memory index of the buffered requests: per request ID its state, body size, record position
// and priority, under one lock. It decides whether a delivery may start, counts the buffer's bytes,
// and carries out the two removals that must wait for running deliveries: a cancel of one request
// and the removal of low-priority requests to make room under the buffer limit.
//
// The rules the callers keep:
// - Every StartDelivery that answered 0 is ended by exactly one PostponeDelivery or
//   DeliveryPartlyDone for that RID, also when the outcome it reports changes nothing. Record the
//   target's outcome in the request store before ending the delivery here: a cancel or removal
//   waiting for the delivery goes on as soon as the last one ends.
// - A request opened by the application (SetState(rid, OpenedByApp)) is closed with CloseByApp.
// Lock order: this index, then the request store, then the target store. No call into the
// application's handler is made with the index locked.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvSnf {

class INotify;
class SnfTargetStore;

class SnfQueueItems : public SnfRequestStore::ILoadSink {
public:
    enum E1 : int {
        Idle = 0,
        Delivered = 1,
        InDelivery = 2,
        BeingWritten = 3,
        // A Cancel waits for the request's deliveries to end; no new delivery starts meanwhile.
        CancelPending = 4,
        OpenedByApp = 5,
        // A Cancel waits for the application to close the request.
        CancelPendingOpened = 6,
    };

    SnfQueueItems();
    ~SnfQueueItems();
    SnfQueueItems(const SnfQueueItems&) = delete;
    SnfQueueItems& operator=(const SnfQueueItems&) = delete;

    // Enters (or replaces) the entry of `rid`. An exhausted heap gives RuntimeException_t
    // (message 15) and leaves the index unchanged.
    void AddRequest(unsigned int rid, uint64_t fileSize, uint64_t offset, int priority, E1 state);
    // The request store's loader: an entry in state Idle.
    void RequestLoaded(unsigned int rid, uint64_t bodyBytes, uint64_t offset, int prio) override;
    // A request read at start, for AddLoaded: its body file's path relative to the buffer directory.
    struct Loaded {
        unsigned int rid = 0;
        KaPaxStr::String_t file;
        uint64_t offset = 0;
        int priority = 0;
    };
    // RequestLoaded for each, in turn, under one lock and with one wake-up, with the body sizes
    // read when first asked for: by GetFileSize for one entry, by GetBufferSize, SizeLimitReached
    // and RemoveRequests for all (a missing body has size 0). A start then reads no body file, and
    // without a buffer limit most are never sized. `bufferPath` ends with "/". An exhausted heap
    // gives RuntimeException_t (message 15), the ones before entered.
    void AddLoaded(KaPaxStr::String_t const& bufferPath, std::vector<Loaded> loaded);

    // OpenedByApp: the application opens the request (counted; each open is ended by CloseByApp).
    // Idle, Delivered, BeingWritten: the state the entry rests in when no delivery runs and it is
    // not open. The reserved states and InDelivery change nothing. Answers the state the entry
    // showed before; for a RID not in the index, `newState`.
    E1 SetState(unsigned int rid, E1 newState);
    // Ends one open of SetState(rid, OpenedByApp) and wakes a Cancel waiting for it.
    void CloseByApp(unsigned int rid);
    // The state the entry shows (see E1); for a RID not in the index, Idle.
    E1 GetState(unsigned int rid) const;

    // 0: a delivery starts (deliveries to several hosts may run at once); 1: the RID is not in the
    // index or is being removed; 2: not now (being written, open, or a cancel or removal waits).
    int StartDelivery(unsigned int rid, SnfTargetStore* targets, SnfRequestStore* requests);
    // Whether StartDelivery would answer 0 now (it starts nothing): the request is complete, not
    // open, and no cancel or removal waits for it.
    bool MayStartDelivery(unsigned int rid) const;
    // Each ends one delivery and wakes every waiting Cancel and removal. A RID not in the index
    // is ignored.
    void PostponeDelivery(unsigned int rid);
    void DeliveryPartlyDone(unsigned int rid);
    // The request is finished: the entry rests as Delivered (a running delivery still counts).
    void DeliveryDone(unsigned int rid);

    // Removes `rid` from the index and deletes it from the request store (with its body, whatever
    // its keep-status). Waits up to `timeoutMs` for its deliveries to end (else false, and the entry
    // stays) and for the application to close it (then removes it anyway). True for a RID not in
    // the index.
    bool Cancel(unsigned int rid, SnfTargetStore* targets, SnfRequestStore* requests, int timeoutMs);

    unsigned int Size() const;
    // The sum of the body sizes, in 64 bits.
    uint64_t GetBufferSize() const;
    // Whether the buffer grown by `additional` bytes reaches `limit`; false for an empty index.
    bool SizeLimitReached(uint64_t limit, unsigned int additional) const;
    uint64_t GetOffset(unsigned int rid) const;
    uint64_t GetFileSize(unsigned int rid) const;
    void UpdateFileSize(unsigned int rid, uint64_t fileSize);

    // Removes, in RID order, every request whose priority is at or below `priorityBoundary` and
    // that still has a target to deliver, adding its body size to `freed`. A running delivery is
    // waited for until `deadline`; a request whose delivery still runs then is left as it is, and
    // the walk goes on without waiting again. Its pending targets take state 6; `notify` (when not null) hears slot 1
    // for it with the index unlocked, before the request is deleted; a request that asked to keep its status stays in
    // the request store without its body. An exception of the handler passes on after that request was removed. Answers
    // `freed` > 0.
    bool RemoveRequests(int priorityBoundary, SnfTargetStore* targets, SnfRequestStore* requests, INotify* notify,
                        uint64_t& freed, std::chrono::steady_clock::time_point deadline);
    // The same, waiting for running deliveries at most SnfStore::LimitRemovalWaitMs from the call.
    bool RemoveRequests(int priorityBoundary, SnfTargetStore* targets, SnfRequestStore* requests, INotify* notify,
                        uint64_t& freed);

    // Drops every entry (the stores were cleared); waiting calls see their requests gone.
    void Clear();

    // A 64-bit size for a 32-bit answer: the largest 32-bit value when it does not fit.
    static unsigned int Saturate32(uint64_t value) noexcept {
        return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(value);
    }

private:
    struct Item {
        // The state the entry rests in when no delivery runs and it is not open: BeingWritten,
        // Idle or Delivered.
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
        // False for a loaded entry whose body was not sized yet (fileSize is then 0).
        bool sized = true;
    };
    // A loaded entry's body, until it is sized.
    struct Unsized {
        unsigned int rid = 0;
        uint64_t serial = 0;
        KaPaxStr::String_t file;
    };
    // Entries by value: a map's nodes stay where they are while others come and go, so an Item*
    // holds until its own entry is erased.
    using Map = std::map<unsigned int, Item>;

    static E1 Shown(const Item& item) noexcept;
    Item* Find(unsigned int rid);
    const Item* Find(unsigned int rid) const;
    // Neither being written nor open, and no cancel or removal waits for it.
    static bool MayStartNow(const Item& item) noexcept {
        return item.rest != BeingWritten && item.opens == 0 && item.cancelsWaiting == 0 && !item.removalWaiting;
    }
    // The entry of `rid` if it is still the one numbered `serial`.
    Item* Find(unsigned int rid, uint64_t serial);
    void Drop(Map::iterator it);
    // Enters a fresh entry of `rid` (replacing one), looking first at `hint`; the index is locked.
    Item& EnterLocked(Map::const_iterator hint, unsigned int rid, uint64_t fileSize, uint64_t offset, int priority,
                      E1 rest);
    // Sizes every loaded body not sized yet, or the one of `item`; the index is locked.
    void SizeLoadedLocked() const;
    void SizeLoadedLocked(unsigned int rid, Item& item) const;
    // Removes one request for the limit; the index is locked on entry and on return.
    void RemoveOne(unsigned int rid, Item& item, bool stored, bool keep, SnfTargetStore* targets,
                   SnfRequestStore* requests, INotify* notify, uint64_t& freed, KaPaxThread::MutexLock_t& lock);

    mutable KaPaxThread::Mutex_t mutex_;
    KaPaxThread::CondVar_t changed_;
    // The loaded bodies are sized on first use, by the const queries too.
    mutable Map items_;
    mutable uint64_t bufferSize_ = 0;
    // Ascending by RID; emptied once all are sized.
    mutable std::vector<Unsized> unsized_;
    KaPaxStr::String_t bodyBase_;
    uint64_t nextSerial_ = 1;
};

}  // namespace KaNuvSnf
