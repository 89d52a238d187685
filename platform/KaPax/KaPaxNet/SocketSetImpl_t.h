// Implementation behind SocketSet_t, over one epoll set. A connected socket is
// registered once, edge-triggered, and never re-armed: the set itself makes
// sure that a ready socket goes to one thread at a time, and after each Process
// it learns from the socket's reads (SocketDescriptor_t::NoteRead) whether the
// socket was left empty, asking the system only when it cannot tell. A
// listening socket is watched in one-shot mode and re-armed after each Process.
// A waiting thread takes up to MaxEventsPerWait events per epoll wait: under
// load one wait then serves several requests. It serves the first itself; the
// others wait in a queue that every thread looks at before it waits, and a
// sleeping thread is woken only while work is left there, so that the set's
// idle threads still share a burst while busy ones take it from the queue
// without a system call. Sockets found ready without an event (input left in a
// layer or seen after a Process) wait in the same queue.
//
// Entries live in slots of a table that never moves; an event carries the slot
// number and the entry's id, which is never reused, and whoever takes an entry
// (a waiting thread for an event or from the queue, a dropper) does so by a
// compare-and-swap on the slot's (id, state) word. An event that concerns an
// entry the set has dropped meanwhile therefore finds nothing and does nothing,
// and the common path (event, Process, watch again) takes no set-wide lock. An
// event for an entry that a thread holds only marks it (the Again bit): the
// holder then looks at the socket before it lets it go. The set's mutex guards
// adding and dropping.
//
// An edge event may be stale: the data it announced may have been read by a
// Process that ran between the wait and the take. Each wait carries an epoch;
// an event whose socket was read at or after its wait's epoch is checked with a
// poll before its Process begins, so that Process never starts on an empty
// socket because of an old event.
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
#include <condition_variable>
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

struct epoll_event;

namespace KaPaxNet {

class SocketSetImpl_t : public std::enable_shared_from_this<SocketSetImpl_t> {
public:
    // Events one epoll wait takes at most; those the thread does not serve
    // itself wait in the set's queue for the next free thread (one sleeping
    // thread is woken for them).
    static constexpr int MaxEventsPerWait = 16;
    // Turns a set keeps track of; a process with at least half as many CPUs gives its sets no
    // turn limit (all calls take events), and a watcher's join finding none free goes untracked.
    static constexpr int TurnSlots = 64;
    // How long a turn's holder may stay in one Process before a parked call takes a turn beside it.
    static constexpr int StallCheckMs = 2;
    // A thread that served a Process and then found nothing to do for this long gives back the
    // stack pages that Process used below its wait, so that an idle set's threads cost little
    // memory; busy threads never pay for it.
    static constexpr int IdleStackReleaseMs = 1000;

    explicit SocketSetImpl_t(int maxSockets);
    ~SocketSetImpl_t();
    SocketSetImpl_t(const SocketSetImpl_t&) = delete;
    SocketSetImpl_t& operator=(const SocketSetImpl_t&) = delete;

    void Add(const Socket_t& socket, SocketHandler_t* handler);
    void Add(const ServerSocket_t& socket, ServerSocketHandler_t* handler);
    SocketSetRemoval_t Remove(const SocketDescriptor_t* desc);
    bool SetInputLayer(const SocketDescriptor_t* desc, const KaPaxIo::Connection_t& layer);
    bool WatchWritable(const SocketDescriptor_t* desc);
    bool HoldInput(const SocketDescriptor_t* desc, bool hold);
    int GetSocketCount();
    int GetLiveSocketCount();
    int GetMaxSockets() const noexcept { return maxSockets_; }
    bool IsMarkedForRemoval(const SocketDescriptor_t* desc);
    bool IsClosed() const noexcept { return closed_.load(); }
    std::uint64_t GetSystemWaitCount() const noexcept { return systemWaits_.load(std::memory_order_relaxed); }
    bool Wait();
    void Close();

    // Called by a descriptor's Close.
    void OnSocketClosed(const SocketDescriptor_t* desc);

private:
    // Free: no entry. Armed: watched by epoll (or about to be). Queued: in
    // queue_. Pending: added again while an earlier entry of its socket is still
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
    static constexpr std::uint64_t StateMask = (std::uint64_t{1} << StateBits) - 1;
    // Set on a held entry of a connected socket when an event for it came: its
    // holder looks at the socket again before it lets it be watched.
    static constexpr std::uint64_t AgainBit = std::uint64_t{1} << StateBits;
    static constexpr int IdShift = StateBits + 1;
    static constexpr std::uint64_t Word(std::uint64_t id, State_t s) noexcept { return id << IdShift | s; }
    static constexpr State_t StateOf(std::uint64_t word) noexcept { return static_cast<State_t>(word & StateMask); }
    static constexpr std::uint64_t IdOf(std::uint64_t word) noexcept { return word >> IdShift; }
    static constexpr bool Is(std::uint64_t word, std::uint64_t id, State_t s) noexcept {
        return (word & ~AgainBit) == Word(id, s);
    }
    // What Stop did to an entry.
    enum class Stopped_t { Dropped, Cancelled, Running };

    struct Slot_t {
        // (entry id << IdShift) | Again | state.
        std::atomic<std::uint64_t> word{0};
        std::atomic<bool> removed{false};
        std::atomic<bool> hasLayer{false};
        // Input does not bring Process while held (HoldInput).
        std::atomic<bool> holdInput{false};
        // Room to write brings Process (WatchWritable); cleared when a Process begins.
        std::atomic<bool> wantWrite{false};
        // An edge of the entry told of the peer's end (or an error). The end comes with no
        // edge of its own when it arrived with the last data: a read that ran short took the
        // data and left the end, so the socket is looked at again after each Process.
        std::atomic<bool> peerEnded{false};
        // Orders the one-shot re-arm of a listening socket with its removal
        // from epoll and a new entry's Add, and the layer's question after a
        // Process with the cancelling of the entry.
        std::mutex armMutex;
        // Set while Free, under mutex_; read by the owner of the entry.
        KaPaxRef::Ref_t<SocketDescriptor_t> desc;
        Socket_t socket;
        ServerSocket_t server;
        SocketHandler_t* handler = nullptr;
        ServerSocketHandler_t* serverHandler = nullptr;
        KaPaxIo::Connection_t layer;  // under mutex_ and armMutex
        int fd = -1;
        // Registered edge-triggered (a connected socket), else one-shot. Read
        // by a waiting thread that may find the slot reused meanwhile.
        std::atomic<bool> edge{false};
    };
    // Handles of a dropped entry, released once the lock is let go: the last
    // release of a socket closes it, and closing calls back into the set.
    struct Dead_t {
        KaPaxRef::Ref_t<SocketDescriptor_t> desc;
        Socket_t socket;
        ServerSocket_t server;
        KaPaxIo::Connection_t layer;
    };
    // A Queued entry; `epoch` is the epoch of the wait that brought its edge
    // event, 0 when the socket is known to be ready.
    struct Ready_t {
        std::uint32_t index;
        std::uint64_t id;
        std::uint64_t epoch;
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
    // Takes the socket of the entry out of epoll while the number is still
    // the socket's. Under mutex_.
    void Unwatch(Slot_t& s);
    // Removes the taken entry from epoll and frees the slot; a Pending entry of
    // the same socket is then watched. Under mutex_.
    void Drop(std::uint32_t index, std::vector<Dead_t>& dead);
    // Registers the entry with epoll for the first time, Armed; false when the
    // socket is closed or cannot be watched. Under mutex_.
    bool ArmNew(std::uint32_t index, std::uint64_t id);
    // Watches the held one-shot entry again; false when it has to be dropped instead.
    bool Rearm(std::uint32_t index, std::uint64_t id);
    // Lets the held edge-triggered entry go: Queued when its socket has input
    // (known, or seen by a poll when `unsure`), else Armed. False when it has
    // to be dropped instead.
    bool Settle(std::uint32_t index, std::uint64_t id, bool unsure);
    // True when the entry's socket has what its Process is wanted for: input or an end (unless
    // input is held), or room to write while a write interest stands (a poll that does not wait).
    bool Readable(Slot_t& s) const noexcept;
    // Whether an event's flags concern the entry (input not held, or room to write wanted).
    static bool Concerns(const Slot_t& s, std::uint32_t events) noexcept;
    // Takes the events of one wait: marks held entries, queues the others and
    // returns the first taken in `first`. False when none was taken.
    bool TakeEvents(const ::epoll_event* events, int n, std::uint64_t epoch, Ready_t& first);
    // Turns a Queued entry into Running; false (and the entry dropped, or
    // watched again) when it is gone, cancelled or has nothing to read.
    bool BeginQueued(const Ready_t& r);
    // Turns the Claimed entry into Running; false (and the entry dropped) when
    // it was cancelled or its socket is gone.
    bool Begin(std::uint32_t index, std::uint64_t id);
    // Runs the Running entry's handler, then re-arms, queues or drops it.
    void Dispatch(std::uint32_t index, std::uint64_t id, std::atomic<std::uint64_t>* turn);
    void AfterProcess(std::uint32_t index, std::uint64_t id);
    void DropOwned(std::uint32_t index, std::uint64_t id);
    // Queues the held entry (Claimed) for the next free thread.
    void Enqueue(std::uint32_t index, std::uint64_t id);
    bool PopReady(Ready_t& r);
    // Wakes one thread sleeping in epoll when the queue holds work.
    void KickIfNeeded();
    // True when this thread is inside the entry's Process.
    bool RunsHere(std::uint32_t index, std::uint64_t id) const noexcept;
    // True when this thread is inside a Process of this set.
    bool InProcessHere() const noexcept;

    // The events loop of Wait; `turn` is the slot of the caller's turn, or null.
    bool WaitEvents(std::atomic<std::uint64_t>* turn);
    // A turn for the caller when fewer than turnLimit_ are taken; `slot` its slot.
    bool TakeTurn(int& slot);
    // Marks a free slot taken; -1 when none is free.
    int ClaimSlot();
    void ReleaseTurn(int slot);
    // Waits for a turn; false once the set is closed.
    bool Park(int& slot);
    // Makes the watcher look at the turns again (a Process began or a turn was let go).
    void WakeWatcher();
    // Called as a turn's holder begins a Process.
    void NoteProcessBegins(std::atomic<std::uint64_t>& turn);

    const int maxSockets_;
    std::mutex mutex_;
    // All opened once under mutex_ and kept until the set goes; waiting threads
    // read the epoll number through epfdShared_ without the lock.
    KaPaxIo::FileDescriptor_t epfd_;
    KaPaxIo::FileDescriptor_t wakeFd_;
    KaPaxIo::FileDescriptor_t kickFd_;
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
    // Entries ready to be served without waiting: events taken by a wait for
    // other threads, and sockets whose layers hold input already. Its own small
    // lock, held only to push or pop.
    std::mutex queueMutex_;
    std::deque<Ready_t> queue_;
    std::atomic<int> queued_{0};
    // Threads inside epoll_wait.
    std::atomic<int> sleepers_{0};
    // epoll waits made so far.
    std::atomic<std::uint64_t> systemWaits_{0};

    // Turns (see above). A slot reads 0 when free, else TurnTaken, with TurnInProcess and the
    // watch tick at which that Process began while one runs.
    static constexpr std::uint64_t TurnTaken = 1;
    static constexpr std::uint64_t TurnInProcess = 2;
    static constexpr int TurnTickShift = 2;
    // The CPUs when the set was made; 0: no limit.
    const int turnLimit_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> turns_;
    // Tracked turns taken.
    std::atomic<int> awake_{0};
    std::atomic<int> parked_{0};
    // The watcher looks every StallCheckMs (a Process may be running); else it sleeps until woken.
    std::atomic<bool> watching_{false};
    // Advanced by the watcher at each look.
    std::atomic<std::uint64_t> tick_{1};
    std::mutex parkMutex_;
    std::condition_variable watcherCv_;
    std::condition_variable parkCv_;
    bool hasWatcher_ = false;  // under parkMutex_
};

}  // namespace KaPaxNet
