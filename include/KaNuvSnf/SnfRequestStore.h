// The buffered requests of one buffer directory: a table ordered by request ID in memory and the
// data file "requests.dat" on disk, with the body-file names of FileHandler. New requests are
// appended, state changes written in place, and a compacting rewrite drops what is deleted.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "KaNuvSnf/UIntList.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvSnf {

class SnfDataFile;
class SnfStore;
class SnfTargetStore;

class SnfRequestStore {
public:
    // Longest relative body path and method name a record may carry to be loaded; a longer one
    // marks a record that no writer made, and it is skipped.
    static constexpr uint32_t MaxBodyPathBytes = 4096;
    static constexpr uint32_t MaxMethodBytes = 256;
    // The pause when the request IDs wrap, so that an ID handed out just before is not mistaken
    // for the new one by a peer that saw both.
    static constexpr int RidWrapPauseMs = 1000;
    // IDs one AddRequest passes over because their body file exists (a body kept after damage, or
    // after the IDs wrapped) before it gives up with StoreFailedException, message 1052; the next
    // AddRequest goes on after them.
    static constexpr int MaxBodyNamesTaken = 4096;
    // The fixed part of a request record, and one target's pair in it.
    static constexpr uint32_t RecordHeaderBytes = 30;
    static constexpr uint32_t TargetPairBytes = 8;
    // Body files named in the ERROR of the bodies kept at start; the rest are counted.
    static constexpr size_t MaxKeptBodiesNamed = 20;

    class TargetEntry {
    public:
        unsigned int uid = 0;
        SnfStatus status;
        uint64_t offset = 0;
    };

    class RequestData {
    public:
        RequestData();
        RequestData(const RequestData& other);
        RequestData& operator=(const RequestData& other);

        signed char valid = 0;
        int prio = 0;
        int timeout = 0;
        int timestamp = 0;
        bool keep = false;
        std::vector<TargetEntry> targets;
        KaPaxStr::String_t file;
        uint64_t offset = 0;
        KaNuvHttp::HttpMethod method;
    };

    // Still to be delivered: state 1 or 8. Every other state is final.
    static bool IsPending(const TargetEntry& t);

    // Told of each request a read loads, after the whole file was read (the queue index at start).
    class ILoadSink {
    public:
        virtual void RequestLoaded(unsigned int rid, uint64_t bodyBytes, uint64_t offset, int prio) = 0;

    protected:
        ~ILoadSink() = default;
    };

    // `store` is the facade that owns this store: the status views ask it for the targets' URIs
    // (null: their target texts stay empty).
    explicit SnfRequestStore(SnfStore* store);
    ~SnfRequestStore();
    SnfRequestStore(const SnfRequestStore&) = delete;
    SnfRequestStore& operator=(const SnfRequestStore&) = delete;

    // Prepares the body directories and opens "requests.dat" (created when missing); reads nothing.
    // Without `countBodies`, RemoveUnnamedBodies must follow ReadFile: it counts the bodies.
    void Initialize(const KaPaxStr::String_t& bufferPath, bool countBodies = true);

    // A new RID and body path; the record goes to the file with valid byte 0. The body file is made
    // empty, never over one that exists: an ID whose body file exists is passed over. A record that
    // did not reach the file throws, and then nothing is entered.
    unsigned int AddRequest(RequestData& data, KaPaxStr::String_t& filePath, KaPaxStr::String_t& relativePath);
    // Marks the request complete: its targets' records are made valid and "targets.dat" flushed
    // first, then the request's valid byte is written and flushed; a failure of either passes on.
    void SetValidFlag(unsigned int rid, SnfTargetStore* targets);
    // Rebuilds the table from the file (recovery at start included), recounts the targets' usage
    // and tells `items` of each request loaded. Run once, at start, before requests are written.
    void ReadFile(SnfTargetStore* targets, ILoadSink* items);
    // Clean-up at start, after ReadFile and before any request is added: removes the body files that
    // a record read whole names as ended (and empty ones made ahead) and answers their number. Any
    // other body no request names is kept, named in an ERROR nuv-1040 (at most MaxKeptBodiesNamed).
    int RemoveUnnamedBodies();
    // At start, after RemoveUnnamedBodies (which lists the body files): the next RID goes above the
    // ID of every body file found and every RID a copy of a damaged "requests.dat" holds (a record
    // of it that is damaged counts when its body path names its own RID), so that no new request
    // takes the name of a kept body or of a request the copy names.
    void SkipKeptIds();
    // Damage that the records' own marks could not show (a request naming a target the intact
    // target file lacks): a copy of the data file as it is (unless a damaged copy lies beside it
    // already) and an ERROR nuv-999 with `what`.
    void KeepDamagedCopy(const std::string& what);
    // The compacting rewrite; a failure keeps the previous generation and logs message 171.
    void WriteFile();
    // The compacting rewrite when it would change the file (a record voided or removed since the
    // last one); otherwise nothing is written and the size counts the backup copy as it would.
    void WriteFileIfChanged();
    // Flushes after state writes; a failure is traced.
    void Flush(bool ignored = false);
    // Hands what the file holds to the operating system without a sync; a failure is traced.
    void WriteOut();

    unsigned int GetFileSize() const;
    unsigned int Size() const;
    // Every RID, ascending, the cursor on the first.
    KeyList GetKeyList() const;
    // Calls `visit` with each request in RID order, the store locked and nothing copied: `visit`
    // must not call into this store (the target store, next in the lock order, it may read).
    void ForEachRequest(const std::function<void(unsigned int rid, const RequestData& data)>& visit) const;
    bool GetRequestData(unsigned int rid, RequestData& out) const;
    SnfStatus GetSnfStatus(unsigned int rid, unsigned int uid) const;
    // The request's targets with their states (an unknown UID gives an empty target text);
    // `timedOut` grows by the number in state 4. Empty for an unknown RID.
    std::vector<TargetStatusInfo> GetTargetStates(unsigned int rid, int& timedOut) const;
    // The same as a status view (one without entries for an unknown RID).
    RequestStatus GetRequestStatus(unsigned int rid, int& timedOut) const;
    // The request's data with the full and relative path of its body file; false for an unknown RID.
    bool GetBufferedRequest(unsigned int rid, RequestData& data, KaPaxStr::String_t& filePath,
                            KaPaxStr::String_t& relativePath) const;
    // The same as a buffered request holding a copy of the request's data, without a body stream
    // (the facade attaches one); an empty handle, the paths untouched, for an unknown RID.
    SnfBufferedRequest GetBufferedRequest(unsigned int rid, KaPaxStr::String_t& filePath,
                                          KaPaxStr::String_t& relativePath) const;
    bool IsDeliveryDone(unsigned int rid) const;
    void SetTargetStatus(unsigned int rid, const SnfStatus& status);
    // With `holdFinishing`, an update that finishes the request changes the states in memory only:
    // the caller removes the record next, whose end makes the states moot, and calls WriteStatuses
    // when the record stays after all.
    void UpdateStatus(unsigned int rid, unsigned int uid, const SnfStatus& status, bool& done,
                      bool holdFinishing = false);
    // Writes the state of every target of the request in place (nothing for an unknown RID).
    void WriteStatuses(unsigned int rid);
    UIntList CancelRequests(unsigned int uid, const SnfStatus& status);
    UIntList ChangeURIIDs(unsigned int oldUid, unsigned int newUid);
    void DeliveryDone(unsigned int rid, SnfTargetStore* targets, bool removeAlways);
    void DeleteRequest(unsigned int rid, SnfTargetStore* targets, bool honourKeepStatus, const SnfStatus& status);
    // With -1: writes an empty data file, then removes every request, every body file, the previous
    // generation "~" and the copies of damaged files, and answers how many requests there were.
    // When the empty file cannot be written nothing is removed and StoreFailedException (message
    // 171, naming the file that failed) is thrown. Any other value: 0xFFFFFFFF.
    unsigned int Clear(int priority);
    unsigned int GetCurrentBufferSize() const;
    void WriteXmlFile(const KaPaxIo::OutputStream_t& out) const;

    // The facade the status views ask from now on: the stores of a directory outlive the facade
    // that opened them when another one shares them. Waits for a status view under way.
    void SetStore(SnfStore* store);
    SnfStore* GetStore() const;

    // The paths the store works with: the buffer directory (ending with '/') and its data files.
    KaPaxStr::String_t GetBufferPath() const;
    FileHandler& GetFileHandler() { return fileHandler_; }

private:
    unsigned int GetRID();
    // The data file was missing at start, with no backup copy: when the
    // targets count requests or body files hold data, the requests were lost: ERROR, and a copy
    // that keeps the body files.
    void ReportLostFile(SnfTargetStore* targets);
    bool WriteFileLocked();
    void DeleteRequestImpl(unsigned int rid, SnfTargetStore* targets, bool honourKeepStatus, const SnfStatus& status);
    void RemoveRecord(std::map<unsigned int, std::unique_ptr<RequestData>>::iterator it, SnfTargetStore* targets);
    void DeleteBodyFile(const RequestData& d);
    void WriteState(const TargetEntry& t, const char* operation);
    void TraceContent();
    bool IsFinished(const RequestData& d) const;

    SnfStore* store_;
    std::map<unsigned int, std::unique_ptr<RequestData>> requests_;
    mutable KaPaxThread::Mutex_t mutex_;
    FileHandler fileHandler_;
    std::unique_ptr<SnfDataFile> file_;
    KaPaxStr::String_t bufferPath_;
    unsigned int nextRid_ = 1;
    // The body paths of the ended records ReadFile read, for RemoveUnnamedBodies.
    std::vector<std::string> finishedBodies_;
};

}  // namespace KaNuvSnf
