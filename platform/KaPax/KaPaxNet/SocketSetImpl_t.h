// Implementation behind SocketSet_t: an epoll set in one-shot mode, so that a
// ready socket goes to exactly one waiting thread and comes back only after its
// handler returned. Entries live in slots of a table that never moves; an
// event carries the slot number and the entry's id, which is never reused, and
// whoever takes an entry (a waiting thread for an event, a dropper) does so by
// a compare-and-swap on the slot's (id, state) word. An event or a re-arm that
// concerns an entry the set has dropped meanwhile therefore finds nothing and
// does nothing, and the common path (event, Process, re-arm) takes no set-wide
// lock. The set's mutex guards adding, dropping and the queue of entries whose
// layers hold input already.
//
// Removal and Process: a thread that took an entry holds it Claimed while it
// decides, and begins Process only by turning Claimed into Running. Remove (and
// a socket's or the set's Close) turns a Claimed entry into Cancelled instead,
// under the set's mutex, so after it returned no Process begins that had not
// begun; a Running entry is only reported. At most one entry of a socket is ever
// Claimed or Running: a socket added again while its removed entry is still
// held waits Pending, unwatched, until that entry is dropped.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
#include "KaPaxIo/Connection_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxNet/ServerSocketHandler_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/SocketSetRemoval_t.h"
#include "KaPaxNet/SocketHandler_t.h"
#include "KaPaxNet/Socket_t.h"

namespace KaPaxNet {

class SocketSetImpl_t : public std::enable_shared_from_this<SocketSetImpl_t> {
public:
    explicit SocketSetImpl_t(int maxSockets);
    ~SocketSetImpl_t();
    SocketSetImpl_t(const SocketSetImpl_t&) = delete;
    SocketSetImpl_t& operator=(const SocketSetImpl_t&) = delete;

    void Add(const Socket_t& socket, SocketHandler_t* handler);
    void Add(const ServerSocket_t& socket, ServerSocketHandler_t* handler);
    SocketSetRemoval_t Remove(const SocketDescriptor_t* desc);
    bool SetInputLayer(const SocketDescriptor_t* desc, const KaPaxIo::Connection_t& layer);
    int GetSocketCount();
    int GetLiveSocketCount();
    int GetMaxSockets() const noexcept { return maxSockets_; }
    bool IsMarkedForRemoval(const SocketDescriptor_t* desc);
    bool IsClosed() const noexcept { return closed_.load(); }
    bool Wait();
    void Close();

    // Called by a descriptor's Close.
    void OnSocketClosed(const SocketDescriptor_t* desc);

private:
    // Free: no entry. Armed: watched by epoll (or about to be). Queued: in
    // ready_. Pending: added again while an earlier entry of its socket is still
    // held; watched once that one is dropped. Claimed: held by a thread that
    // has not begun (or has finished) Process. Running: held by the thread in
    // Process. Cancelled: Claimed, then removed; its holder drops it.
    enum State_t : std::uint64_t {
        Free = 0,
        Armed = 1,
        Queued = 2,
        Pending = 3,
        Claimed = 4,
        Running = 5,
        Cancelled = 6,
    };
    static constexpr int StateBits = 3;
    static constexpr std::uint64_t Word(std::uint64_t id, State_t s) noexcept { return id << StateBits | s; }
    static constexpr State_t StateOf(std::uint64_t word) noexcept {
        return static_cast<State_t>(word & ((1 << StateBits) - 1));
    }
    // What Stop did to an entry.
    enum class Stopped_t { Dropped, Cancelled, Running };

    struct Slot_t {
        // (entry id << 2) | state.
        std::atomic<std::uint64_t> word{0};
        std::atomic<bool> removed{false};
        std::atomic<bool> hasLayer{false};
        // Orders the epoll registration changes of this entry: a re-arm never
        // lands after the entry's removal from epoll or a new entry's Add.
        std::mutex armMutex;
        // Set while Free, under mutex_; read by the owner of the entry.
        KaPaxRef::Ref_t<SocketDescriptor_t> desc;
        Socket_t socket;
        ServerSocket_t server;
        SocketHandler_t* handler = nullptr;
        ServerSocketHandler_t* serverHandler = nullptr;
        KaPaxIo::Connection_t layer;  // under mutex_
        int fd = -1;
    };
    // Handles of a dropped entry, released once the lock is let go: the last
    // release of a socket closes it, and closing calls back into the set.
    struct Dead_t {
        KaPaxRef::Ref_t<SocketDescriptor_t> desc;
        Socket_t socket;
        ServerSocket_t server;
        KaPaxIo::Connection_t layer;
    };

    static constexpr int ChunkBits = 6;
    static constexpr int ChunkSize = 1 << ChunkBits;
    Slot_t& SlotAt(std::uint32_t index) const noexcept {
        return chunks_[index >> ChunkBits].load(std::memory_order_acquire)[index & (ChunkSize - 1)];
    }
    bool Gone(const Slot_t& s) const noexcept { return s.removed.load() || s.desc->IsClosed() || closed_.load(); }

    void EnsureOpen();  // under mutex_
    void AddEntry(KaPaxRef::Ref_t<SocketDescriptor_t> desc, const Socket_t& socket, const ServerSocket_t& server,
                  SocketHandler_t* handler, ServerSocketHandler_t* serverHandler);
    // Ends the entry's life in the set: an idle one is dropped at once, a
    // Claimed one cancelled; a Running one is left to its thread. Under mutex_.
    Stopped_t Stop(std::uint32_t index, std::vector<Dead_t>& dead);
    // Removes the taken entry from epoll and frees the slot; a Pending entry of
    // the same socket is then watched. Under mutex_.
    void Drop(std::uint32_t index, std::vector<Dead_t>& dead);
    // Registers the entry with epoll for the first time, Armed; false when the
    // socket is closed or cannot be watched. Under mutex_.
    bool ArmNew(std::uint32_t index, std::uint64_t id);
    // Watches the held entry again; false when it has to be dropped instead.
    bool Rearm(std::uint32_t index, std::uint64_t id);
    // Turns the Claimed entry into Running; false (and the entry dropped) when
    // it was cancelled or its socket is gone.
    bool Begin(std::uint32_t index, std::uint64_t id);
    // Runs the Running entry's handler, then re-arms, queues or drops it.
    void Dispatch(std::uint32_t index, std::uint64_t id);
    void AfterProcess(std::uint32_t index, std::uint64_t id);
    void DropOwned(std::uint32_t index, std::uint64_t id);
    // True when this thread is inside the entry's Process.
    bool RunsHere(std::uint32_t index, std::uint64_t id) const noexcept;

    const int maxSockets_;
    std::mutex mutex_;
    // Both opened once under mutex_ and kept until the set goes; waiting threads
    // read the epoll number through epfdShared_ without the lock.
    KaPaxIo::FileDescriptor_t epfd_;
    KaPaxIo::FileDescriptor_t wakeFd_;
    std::atomic<int> epfdShared_{-1};
    std::atomic<bool> closed_{false};
    std::uint64_t nextId_ = 1;
    int count_ = 0;
    std::unique_ptr<std::atomic<Slot_t*>[]> chunks_;
    std::vector<std::unique_ptr<Slot_t[]>> chunkStore_;
    std::vector<std::uint32_t> freeSlots_;
    std::uint32_t usedSlots_ = 0;
    // The current (not removed) slot of each descriptor.
    std::unordered_map<const SocketDescriptor_t*, std::uint32_t> byDesc_;
    // The removed slot of a descriptor that a thread still holds (in Process, or
    // about to drop it); at most one per descriptor.
    std::unordered_map<const SocketDescriptor_t*, std::uint32_t> lingering_;
    // Entries whose layers hold input already: served before the next epoll wait.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> ready_;
    std::atomic<bool> haveReady_{false};
};

}  // namespace KaPaxNet
