// The one object through which store-and-forward touches its buffer: it reads the buffer settings,
// opens the request and target stores of the buffer directory, keeps the in-memory queue index, the
// buffer size limit, the RC-mode flag and the application's notification handler, and runs the
// fixed sequences over them: buffer a request, make room under the limit, mark a written request
// complete, read a stored body back, finish, cancel and redirect requests and tell the application,
// and refill the delivery queues at start.
//
// Each step locks the component it calls (queue index, then request store, then target store); a
// sequence as a whole is not atomic. No store lock is held while the application's handler runs.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfQueueItems.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/UIntList.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class DeliveryQueueHandler;
class FileHandler;
class INotify;
class IAddDeliveryOrder;
class ISnfRequestData;
class SnfBufferStores;
class SnfOutputRequestImpl;
class SnfRequestStore;
class SnfStoreConfig;
class SnfTargetStore;

class SnfStore {
public:
    // How long a cancel waits for a running delivery of the request before it answers false.
    static constexpr int CancelWaitMs = 4000;
    // How long a check of the buffer limit waits in all for running deliveries of the requests it
    // would remove to make room; a request still in delivery then stays, and when too little was
    // freed the check throws BufferLimitReachedException.
    static constexpr int LimitRemovalWaitMs = 4000;

    // The argument of WriteFile.
    enum A1 : int { BothFiles = 0, TargetFile = 1, RequestFile = 2 };

    // Reads BUFFER_PATH, MAX_FILE_BUFFER_SIZE and PRIORITY_BOUNDARY and opens the stores of the
    // buffer directory (created when missing: StoreFailedException 151 when it cannot be; 998 when
    // another process holds it). The queue index stays empty until ReadFile.
    explicit SnfStore(const KaPaxConfig::Configuration_t& cfg);
    ~SnfStore();
    SnfStore(const SnfStore&) = delete;
    SnfStore& operator=(const SnfStore&) = delete;

    // Rebuilds the queue index from the stored requests, as they were read when the buffer was
    // opened. Recovery: a pending target whose UID "targets.dat" does not know is canceled (11), and
    // a request left with nothing to deliver is finished as with no handler and logged (982).
    void ReadFile();
    // The compacting rewrite of both data files (targets first), or of one.
    void WriteFile(A1 which);
    // -1: every request and target goes (bodies too) and the queue index is emptied; answers the
    // number of requests removed; when the empty request file cannot be written nothing is removed
    // and StoreFailedException (message 171 naming the file) is thrown; when the empty target file
    // cannot be written afterwards the requests are gone and the same exception is thrown. Any other
    // value removes nothing and answers -1. Both data files are rewritten either way.
    int Clear(int which);

    // Buffers a new request (after the limit check for the bytes it holds in memory): its targets
    // enter the target store, its record "requests.dat" (not yet valid), the queue index takes it as
    // BeingWritten and each target gets a delivery order. Fills the full and relative path of its
    // body file; answers its request ID.
    unsigned int AddRequest(const ISnfRequestData& request, KaPaxStr::String_t& fullPath,
                            KaPaxStr::String_t& relativePath, const SnfOutputRequest::Options& options);
    // The same for the output request that buffers itself; a null request throws message 16.
    unsigned int AddRequest(SnfOutputRequestImpl* request, KaPaxStr::String_t& fullPath,
                            KaPaxStr::String_t& relativePath, const SnfOutputRequest::Options& options);
    // Makes room for `size` more bytes under the limit, removing requests of lower priority band by
    // band up to the priority boundary, or throws BufferLimitReachedException (169).
    void CheckBufferLimitSize(int priority, uint64_t size);
    void UpdateFileSize(unsigned int rid, uint64_t size);
    // Marks a written request complete; delivery may take it from now on.
    void SetValidFlag(unsigned int rid);
    // The stored request for reading, held open (no delivery starts) until it is closed; an empty
    // handle for an unknown request.
    SnfBufferedRequest GetBufferedRequest(unsigned int rid);

    RequestStatus GetRequestStatus(unsigned int rid) const;
    SnfStatus GetRequestSnfStatus(unsigned int rid) const;
    SnfStatus GetRequestSnfStatus(unsigned int rid, const KaPaxNet::URI_t& target) const;
    KeyList GetKeyList() const;
    bool GetURI(unsigned int uid, KaPaxNet::URI_t& uri, KaPaxStr::String_t& targetId) const;
    bool IsTargetInBuffer(const KaPaxStr::String_t& target) const;
    unsigned int GetRequestCount() const;
    unsigned int GetRequestCount(const KaPaxStr::String_t& pattern) const;
    // Bodies plus both data files (with their "~" copies); the largest 32-bit value when the sum
    // does not fit.
    unsigned int GetCurrentBufferSize() const;
    uint64_t GetCurrentBufferSize64() const;
    unsigned int GetMaxBufferSize() const { return static_cast<unsigned int>(maxBufferSize_); }
    int GetPriorityBoundary() const { return priorityBoundary_; }
    uint64_t GetFileSize(unsigned int rid) const;

    // 0: deliver now; 1: the request is gone; 2: not now. Every 0 is ended by exactly one
    // PostponeDelivery or DeliveryPartlyDone.
    int StartDelivery(unsigned int rid);
    // Whether StartDelivery would answer 0 now; starts nothing.
    bool MayStartDelivery(unsigned int rid) const;
    void PostponeDelivery(unsigned int rid);
    // Records the outcome of one target; the request is finished when no target is left to deliver.
    // A report for a target that already ended, or for a request no longer stored, changes nothing.
    void DeliveryPartlyDone(unsigned int rid, unsigned int uid, const SnfStatus& status);
    // Finishes a request: the application is told, the request and its body leave the store once
    // every running delivery of it has ended.
    void DeliveryDone(unsigned int rid, unsigned int uid);
    void DeliveryDone(unsigned int rid, const KaPaxStr::String_t& target);
    // Tells the application that a request is finished; false when no handler is registered.
    bool NotifyApp(unsigned int rid, unsigned int uid);

    // Removes one request and its body; waits CancelWaitMs for a running delivery of it, and
    // answers false when it has not ended by then. True for a request the store does not hold.
    bool Cancel(unsigned int rid);
    // Cancels every stored target matching `pattern` (final states stay); answers the number of
    // requests finished thereby.
    int Cancel(const KaPaxStr::String_t& pattern);
    // Redirects target `from` to `to`; answers the UID the target lives under afterwards (0 when
    // `from` is not stored). When `to` was stored already, each request whose pending entry joins it
    // gets a delivery order for `to` (its queued one names the old target).
    unsigned int ChangeUri(const KaPaxNet::URI_t& from, const KaPaxNet::URI_t& to, const KaPaxStr::String_t& targetId,
                           bool setTargetID);
    // ReadFile, then one order per stored target in state 1 or 8 whose target is known.
    void FillQueues(IAddDeliveryOrder* handler);
    // The same with the delivery queues as the handler (null: the file is read, no order made).
    void FillQueues(DeliveryQueueHandler* handler);
    // ReadFile alone; keeps a call with a plain null pointer unambiguous.
    void FillQueues(std::nullptr_t) { FillQueues(static_cast<IAddDeliveryOrder*>(nullptr)); }
    // ReadFile alone for a null literal (0, NULL), which converts to every pointer form above alike:
    // taken here by exact match, so such a call is never ambiguous. Only a null literal is meant.
    template <class NullLiteral>
    requires std::is_integral_v<NullLiteral>
    void FillQueues(NullLiteral) { FillQueues(nullptr); }

    // Where AddRequest puts the orders of a new request (the delivery queues); null: nowhere.
    void SetDeliveryOrders(IAddDeliveryOrder* orders) { orders_.store(orders); }
    INotify* SetNotificationHandler(INotify* handler) { return handler_.exchange(handler); }
    INotify* GetNotificationHandler() const { return handler_.load(); }
    void SetRcMode(bool rcMode) { rcMode_.store(rcMode); }
    bool GetRcMode() const { return rcMode_.load(); }
    KaPaxStr::String_t GetBufferPath() const;
    const SnfTargetStore* GetTargetStore() const;
    const SnfRequestStore* GetRequestStore() const;
    SnfQueueItems& GetQueueItems() { return items_; }
    // The body files of the buffer: where an output request writes its body.
    FileHandler& GetFileHandler();

private:
    explicit SnfStore(const SnfStoreConfig& settings);
    void Flush();
    // Both files to the operating system without a sync.
    void WriteOut();
    // The limit check's compacting rewrite of both files (targets first), of each only when it
    // would change it: the check runs for every buffered request, and appends alone leave a file
    // as the rewrite would write it. The sizes count as after a rewrite either way.
    void CompactForLimit();
    // Removes a finished request once its running deliveries have ended (now, or when the last one
    // ends: see EndedDelivery).
    void RemoveFinished(unsigned int rid);
    void EndedDelivery(unsigned int rid);
    // DeliveryDone for each listed request; a handler's exception passes on after the last.
    void FinishAll(UIntList finished, unsigned int uid);
    void Recover();

    std::shared_ptr<SnfBufferStores> stores_;
    SnfTargetStore& targets_;
    SnfRequestStore& requests_;
    SnfQueueItems items_;
    int maxBufferSize_ = 0;
    int priorityBoundary_ = 0;
    std::atomic<INotify*> handler_{nullptr};
    std::atomic<IAddDeliveryOrder*> orders_{nullptr};
    std::atomic<bool> rcMode_{false};
    // Finished requests whose removal waits for a delivery still running on another host.
    std::mutex finishingMutex_;
    std::set<unsigned int> finishing_;
};

}  // namespace KaNuvSnf
