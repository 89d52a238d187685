#include "KaPaxNet/SocketSetImpl_t.h"
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>
#include "KaPaxNet/SocketError_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaPaxNet {

namespace {

// The data of the wake-up descriptors' events; an entry's data is never below
// 1 << SlotBits because ids count from 1.
constexpr std::uint64_t WakeData = 0;
constexpr std::uint64_t KickData = 1;
constexpr int SlotBits = 16;
constexpr std::uint64_t SlotMask = (std::uint64_t{1} << SlotBits) - 1;

std::uint64_t EventData(std::uint32_t index, std::uint64_t id) noexcept { return id << SlotBits | index; }

constexpr std::uint32_t ConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t ListenerEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

// The entries whose Process runs on this thread, innermost first: a handler
// may wait on another set from inside Process.
struct InProcess_t {
    const SocketSetImpl_t* set;
    std::uint32_t index;
    std::uint64_t id;
    const InProcess_t* outer;
};
thread_local const InProcess_t* tInProcess = nullptr;
// Set when this thread ran a Process and has not given back its stack since.
thread_local bool tStackUsed = false;

// The turn limit of a new set: the CPUs this process may run on now; 0 (no limit) when
// they cannot be counted or are too many to track.
int TurnLimit() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
    const int n = CPU_COUNT(&cpus);
    return n >= 1 && n < SocketSetImpl_t::TurnSlots / 2 ? n : 0;
}

}  // namespace

SocketSetImpl_t::SocketSetImpl_t(int maxSockets)
    : maxSockets_(std::clamp(maxSockets, 1, SocketSet_t::MaxSockets)),
      chunks_(std::make_unique<std::atomic<Slot_t*>[]>(static_cast<size_t>((maxSockets_ + ChunkSize - 1) / ChunkSize))),
      turnLimit_(TurnLimit()),
      turns_(turnLimit_ > 0 ? std::make_unique<std::atomic<std::uint64_t>[]>(TurnSlots) : nullptr) {}

SocketSetImpl_t::~SocketSetImpl_t() {
    for (auto& [desc, index] : byDesc_) SlotAt(index).desc->RemoveSet(this);
    for (auto& [desc, index] : lingering_) SlotAt(index).desc->RemoveSet(this);
}

void SocketSetImpl_t::EnsureOpen() {
    if (epfd_) return;
    KaPaxIo::FileDescriptor_t ep(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep) SocketError_t::ThrowIO(errno, "Cannot create a socket set");
    KaPaxIo::FileDescriptor_t wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) SocketError_t::ThrowIO(errno, "Cannot create a socket set");
    // Level-triggered and never read: once signalled, every wait returns at once.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeData;
    if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0)
        SocketError_t::ThrowIO(errno, "Cannot create a socket set");
    // Edge-triggered and never read: each write wakes one sleeping thread.
    KaPaxIo::FileDescriptor_t kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!kick) SocketError_t::ThrowIO(errno, "Cannot create a socket set");
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = KickData;
    if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, kick.Get(), &ev) != 0)
        SocketError_t::ThrowIO(errno, "Cannot create a socket set");
    epfd_ = std::move(ep);
    wakeFd_ = std::move(wake);
    kickFd_ = std::move(kick);
    epfdShared_.store(epfd_.Get());
    if (closed_.load()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_.Get(), &one, sizeof one);
    }
}

void SocketSetImpl_t::Add(const Socket_t& socket, SocketHandler_t* handler) {
    if (!handler) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: no handler");
    if (socket.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: the connection is not a socket");
    KaPaxRef::Ref_t<SocketDescriptor_t> desc = socket.GetSocketImpl()->GetDescriptor();
    if (!desc) SocketError_t::Throw<KaPaxIo::IOException_t>("SocketSet_t::Add: socket is not connected");
    AddEntry(std::move(desc), socket, ServerSocket_t(), handler, nullptr);
}

void SocketSetImpl_t::Add(const ServerSocket_t& socket, ServerSocketHandler_t* handler) {
    if (!handler) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: no handler");
    if (socket.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: empty server socket");
    KaPaxRef::Ref_t<SocketDescriptor_t> desc = socket.GetImpl()->GetDescriptor();
    if (!desc) SocketError_t::Throw<KaPaxIo::IOException_t>("SocketSet_t::Add: server socket is not listening");
    AddEntry(std::move(desc), Socket_t(), socket, nullptr, handler);
}

void SocketSetImpl_t::AddEntry(KaPaxRef::Ref_t<SocketDescriptor_t> desc, const Socket_t& socket,
                               const ServerSocket_t& server, SocketHandler_t* handler,
                               ServerSocketHandler_t* serverHandler) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket set is closed");
    if (count_ >= maxSockets_)
        SocketError_t::Throw<KaPaxIo::IOException_t>("Socket set is full (" + std::to_string(maxSockets_) +
                                                     " sockets)");
    EnsureOpen();
    if (desc->IsClosed()) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");
    if (byDesc_.count(desc.Get()) != 0)
        throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: the socket is already in the set");
    // A removed entry of this socket still held by a thread: the new one waits
    // for it, so that two Process calls of one socket never overlap.
    const bool waits = lingering_.count(desc.Get()) != 0;

    std::uint32_t index;
    if (!freeSlots_.empty()) {
        index = freeSlots_.back();
    } else {
        index = usedSlots_;
        if (index % ChunkSize == 0) {
            chunkStore_.push_back(std::make_unique<Slot_t[]>(ChunkSize));
            chunks_[index >> ChunkBits].store(chunkStore_.back().get(), std::memory_order_release);
        }
    }
    desc->AddSet(this, weak_from_this());
    Slot_t& s = SlotAt(index);
    const std::uint64_t id = nextId_++;
    s.desc = desc;
    s.socket = socket;
    s.server = server;
    s.handler = handler;
    s.serverHandler = serverHandler;
    s.edge.store(handler != nullptr);
    s.removed.store(false);
    s.hasLayer.store(false);
    s.holdInput.store(false);
    s.wantWrite.store(false);
    s.peerEnded.store(false);
    if (waits) {
        s.word.store(Word(id, Pending));
    } else if (!ArmNew(index, id)) {
        s.word.store(Free);
        dead.push_back(Dead_t{std::move(s.desc), std::move(s.socket), std::move(s.server), {}});
        s.fd = -1;
        desc->RemoveSet(this);
        if (index == usedSlots_) ++usedSlots_, freeSlots_.push_back(index);
        SocketError_t::Throw<KaPaxIo::IOException_t>("SocketSet_t::Add: the socket is closed or cannot be watched");
    }
    if (index == usedSlots_)
        ++usedSlots_;
    else
        freeSlots_.pop_back();
    byDesc_[desc.Get()] = index;
    ++count_;
}

bool SocketSetImpl_t::ArmNew(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    std::lock_guard<std::mutex> arm(s.armMutex);
    // A Close that ran before AddSet did not see this set: the use fails then.
    SocketDescriptor_t::Use_t use(*s.desc);
    if (!use) return false;
    s.fd = use.Fd();
    // Published before the registration: its first event may come at once.
    s.word.store(Word(id, Armed));
    epoll_event ev{};
    ev.events = s.edge ? (ConnectionEvents | (s.wantWrite.load() ? std::uint32_t{EPOLLOUT} : 0u)) : ListenerEvents;
    ev.data.u64 = EventData(index, id);
    int rc = ::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, s.fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epfd_.Get(), EPOLL_CTL_MOD, s.fd, &ev);
    if (rc == 0) return true;
    // Nobody can have taken it: no event came, and droppers hold mutex_ as we do.
    s.word.store(Word(id, Claimed));
    return false;
}

SocketSetImpl_t::Stopped_t SocketSetImpl_t::Stop(std::uint32_t index, std::vector<Dead_t>& dead) {
    Slot_t& s = SlotAt(index);
    std::uint64_t w = s.word.load();
    for (;;) {
        const std::uint64_t id = IdOf(w);
        switch (StateOf(w)) {
            case Armed:
            case Queued:
            case Pending:
                if (s.word.compare_exchange_weak(w, Word(id, Claimed))) {
                    Drop(index, dead);
                    return Stopped_t::Dropped;
                }
                break;
            case Claimed: {
                // Its holder has not begun Process (or has finished it): it
                // finds the entry cancelled and drops it. Not while the holder
                // asks the entry's layer for input: the caller may free it.
                std::lock_guard<std::mutex> arm(s.armMutex);
                if (s.word.compare_exchange_strong(w, Word(id, Cancelled))) return Stopped_t::Cancelled;
                break;
            }
            case Running: return Stopped_t::Running;
            case Cancelled: return Stopped_t::Cancelled;
            default: return Stopped_t::Dropped;
        }
    }
}

void SocketSetImpl_t::Unwatch(Slot_t& s) {
    // Only while the number is still this socket's: a closed one left the
    // epoll set by itself, and its number may belong to another socket now.
    SocketDescriptor_t::Use_t use(*s.desc);
    if (use && use.Fd() == s.fd) ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, s.fd, nullptr);
}

void SocketSetImpl_t::Drop(std::uint32_t index, std::vector<Dead_t>& dead) {
    Slot_t& s = SlotAt(index);
    SocketDescriptor_t* desc = s.desc.Get();
    const auto b = byDesc_.find(desc);
    const bool current = b != byDesc_.end() && b->second == index;
    const auto l = lingering_.find(desc);
    const bool lingering = l != lingering_.end() && l->second == index;
    dead.emplace_back();
    {
        std::lock_guard<std::mutex> arm(s.armMutex);
        // A removed entry left epoll when it was removed; the socket's next
        // entry owns the registration then.
        if (current) Unwatch(s);
        s.word.store(Free);
        s.fd = -1;
        s.handler = nullptr;
        s.serverHandler = nullptr;
        s.removed.store(false);
        s.hasLayer.store(false);
        s.holdInput.store(false);
        s.wantWrite.store(false);
        s.peerEnded.store(false);
        dead.back() = Dead_t{std::move(s.desc), std::move(s.socket), std::move(s.server), std::move(s.layer)};
    }
    freeSlots_.push_back(index);
    --count_;
    if (current) {
        byDesc_.erase(b);
        if (lingering_.count(desc) == 0) desc->RemoveSet(this);
    }
    if (lingering) {
        lingering_.erase(l);
        const auto next = byDesc_.find(desc);
        if (next == byDesc_.end()) {
            desc->RemoveSet(this);
        } else {
            const std::uint32_t nextIndex = next->second;
            Slot_t& n = SlotAt(nextIndex);
            const std::uint64_t w = n.word.load();
            if (StateOf(w) == Pending && !ArmNew(nextIndex, IdOf(w))) Drop(nextIndex, dead);
        }
    }
}

void SocketSetImpl_t::DropOwned(std::uint32_t index, std::uint64_t id) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t w = SlotAt(index).word.load();
    if (Is(w, id, Claimed) || Is(w, id, Cancelled)) Drop(index, dead);
}

bool SocketSetImpl_t::RunsHere(std::uint32_t index, std::uint64_t id) const noexcept {
    for (const InProcess_t* f = tInProcess; f; f = f->outer)
        if (f->set == this && f->index == index && f->id == id) return true;
    return false;
}

SocketSetRemoval_t SocketSetImpl_t::Remove(const SocketDescriptor_t* desc) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return SocketSetRemoval_t::NotInSet;
    const std::uint32_t index = b->second;
    Slot_t& s = SlotAt(index);
    s.removed.store(true);
    const std::uint64_t id = IdOf(s.word.load());
    const Stopped_t stopped = Stop(index, dead);
    if (stopped == Stopped_t::Dropped) return SocketSetRemoval_t::Removed;
    // Held by a thread, which drops it; until then it lingers, and a new entry
    // of the socket waits for it. Its socket leaves epoll now, so that no more
    // events of it come while it lingers.
    if (s.edge) Unwatch(s);
    byDesc_.erase(b);
    lingering_[desc] = index;
    if (stopped == Stopped_t::Running && !RunsHere(index, id)) return SocketSetRemoval_t::InProcess;
    return SocketSetRemoval_t::Removed;
}

void SocketSetImpl_t::OnSocketClosed(const SocketDescriptor_t* desc) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto b = byDesc_.find(desc); b != byDesc_.end()) Stop(b->second, dead);
}

bool SocketSetImpl_t::SetInputLayer(const SocketDescriptor_t* desc, const KaPaxIo::Connection_t& layer) {
    KaPaxIo::Connection_t old;
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return false;
    Slot_t& s = SlotAt(b->second);
    std::lock_guard<std::mutex> arm(s.armMutex);
    old = s.layer;
    s.layer = layer;
    s.hasLayer.store(!layer.IsNull());
    return true;
}

bool SocketSetImpl_t::WatchWritable(const SocketDescriptor_t* desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return false;
    Slot_t& s = SlotAt(b->second);
    if (!s.edge.load()) return false;
    s.wantWrite.store(true);
    const std::uint64_t w = s.word.load();
    // A Pending entry registers with its interest when it is armed.
    if (StateOf(w) == Pending) return true;
    SocketDescriptor_t::Use_t use(*s.desc);
    if (!use || use.Fd() != s.fd) return false;
    // Registering anew looks at the socket now: room already there brings its event at once.
    epoll_event ev{};
    ev.events = ConnectionEvents | EPOLLOUT;
    ev.data.u64 = EventData(b->second, IdOf(w));
    return ::epoll_ctl(epfd_.Get(), EPOLL_CTL_MOD, s.fd, &ev) == 0;
}

bool SocketSetImpl_t::HoldInput(const SocketDescriptor_t* desc, bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return false;
    const std::uint32_t index = b->second;
    Slot_t& s = SlotAt(index);
    if (!s.edge.load()) return false;
    s.holdInput.store(hold);
    if (hold) return true;
    // Input that came while it was held brought no Process: look for it now. A held entry's
    // holder looks again before it lets the socket be watched.
    std::uint64_t w = s.word.load();
    for (;;) {
        const std::uint64_t id = IdOf(w);
        const State_t state = StateOf(w);
        if (state == Armed) {
            bool ready = !Gone(s) && Readable(s);
            if (!ready && s.hasLayer.load()) {
                std::lock_guard<std::mutex> arm(s.armMutex);
                try {
                    ready = !s.layer.IsNull() && s.layer->HasBufferedInput();
                } catch (...) {
                    ready = true;
                }
            }
            if (!ready) return true;
            if (!s.word.compare_exchange_weak(w, Word(id, Queued))) continue;
            Enqueue(index, id);
            return true;
        }
        if (state == Queued || state == Claimed || state == Running) {
            if ((w & AgainBit) != 0 || s.word.compare_exchange_weak(w, w | AgainBit)) return true;
            continue;
        }
        return true;
    }
}

int SocketSetImpl_t::GetSocketCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

int SocketSetImpl_t::GetLiveSocketCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The current entries: a removed one that a thread still holds lingers outside byDesc_.
    return static_cast<int>(byDesc_.size());
}

bool SocketSetImpl_t::IsMarkedForRemoval(const SocketDescriptor_t* desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto b = byDesc_.find(desc); b != byDesc_.end()) return Gone(SlotAt(b->second));
    return lingering_.count(desc) != 0;
}

void SocketSetImpl_t::Close() {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.exchange(true)) return;
    for (std::uint32_t index = 0; index < usedSlots_; ++index) Stop(index, dead);
    {
        std::lock_guard<std::mutex> q(queueMutex_);
        queue_.clear();
        queued_.store(0);
    }
    if (wakeFd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_.Get(), &one, sizeof one);
    }
    if (turns_) {
        std::lock_guard<std::mutex> park(parkMutex_);
        watcherCv_.notify_all();
        parkCv_.notify_all();
    }
}

void SocketSetImpl_t::Enqueue(std::uint32_t index, std::uint64_t id) {
    {
        std::lock_guard<std::mutex> q(queueMutex_);
        queue_.push_back(Ready_t{index, id, 0});
        queued_.fetch_add(1);
    }
    KickIfNeeded();
}

bool SocketSetImpl_t::PopReady(Ready_t& r) {
    if (queued_.load() == 0) return false;
    std::lock_guard<std::mutex> q(queueMutex_);
    if (queue_.empty()) return false;
    r = queue_.front();
    queue_.pop_front();
    queued_.fetch_sub(1);
    return true;
}

void SocketSetImpl_t::KickIfNeeded() {
    // Pairs with the sleeper's count-then-look in Wait: either it sees the
    // queued work, or this sees it counted and wakes it.
    if (sleepers_.load() == 0 || queued_.load() == 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(kickFd_.Get(), &one, sizeof one);
}

bool SocketSetImpl_t::InProcessHere() const noexcept {
    for (const InProcess_t* f = tInProcess; f; f = f->outer)
        if (f->set == this) return true;
    return false;
}

int SocketSetImpl_t::ClaimSlot() {
    for (int i = 0; i < TurnSlots; ++i) {
        std::uint64_t free = 0;
        if (turns_[i].load() == 0 && turns_[i].compare_exchange_strong(free, TurnTaken)) return i;
    }
    return -1;
}

bool SocketSetImpl_t::TakeTurn(int& slot) {
    int taken = awake_.load();
    while (taken < turnLimit_)
        if (awake_.compare_exchange_weak(taken, taken + 1)) {
            // Fewer than turnLimit_ (under half of TurnSlots) were counted and a slot is let go
            // before its count: one is free.
            slot = ClaimSlot();
            if (slot < 0) awake_.fetch_sub(1);
            return true;
        }
    return false;
}

void SocketSetImpl_t::ReleaseTurn(int slot) {
    if (slot < 0) return;
    turns_[slot].store(0);
    awake_.fetch_sub(1);
    // A call that does not come back leaves its turn to a parked one.
    if (!watching_.load() && parked_.load() != 0) WakeWatcher();
}

void SocketSetImpl_t::WakeWatcher() {
    std::lock_guard<std::mutex> park(parkMutex_);
    if (watching_.load()) return;
    watching_.store(true);
    watcherCv_.notify_one();
}

void SocketSetImpl_t::NoteProcessBegins(std::atomic<std::uint64_t>& turn) {
    turn.store(tick_.load() << TurnTickShift | TurnInProcess | TurnTaken);
    // Pairs with the watcher's clear-then-look before it sleeps without a time-out: either it
    // sees this Process, or this sees it sleeping and wakes it.
    if (!watching_.load() && parked_.load() != 0) WakeWatcher();
}

bool SocketSetImpl_t::Park(int& slot) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(StallCheckMs);
    std::unique_lock<std::mutex> lock(parkMutex_);
    parked_.fetch_add(1);
    bool watcher = false;
    bool joined = false;
    Clock::time_point nextLook;
    for (;;) {
        if (closed_.load()) break;
        if (TakeTurn(slot)) {
            joined = true;
            break;
        }
        if (!watcher && !hasWatcher_) {
            hasWatcher_ = watcher = true;
            // A new watcher looks: a Process may already be running.
            watching_.store(true);
            nextLook = Clock::now() + period;
        }
        if (!watcher) {
            parkCv_.wait(lock);
            continue;
        }
        if (!watching_.load()) {
            watcherCv_.wait(lock);
            nextLook = Clock::now() + period;
            continue;
        }
        // Looks are at least a period apart, also when woken early.
        if (Clock::now() < nextLook) {
            watcherCv_.wait_until(lock, nextLook);
            continue;
        }
        nextLook = Clock::now() + period;
        // A turn whose Process began before the last look has spent at least a whole period in
        // it: its holder waits for something, and the set is short of that turn meanwhile.
        const std::uint64_t now = tick_.fetch_add(1) + 1;
        int held = 0;
        bool running = false;
        for (int i = 0; i < TurnSlots; ++i) {
            const std::uint64_t t = turns_[i].load();
            if ((t & TurnInProcess) == 0) continue;
            running = true;
            if ((t >> TurnTickShift) + 2 <= now) ++held;
        }
        if (awake_.load() - held < turnLimit_) {
            awake_.fetch_add(1);
            slot = ClaimSlot();
            if (slot < 0) awake_.fetch_sub(1);
            joined = true;
            break;
        }
        if (!running) {
            watching_.store(false);
            for (int i = 0; i < TurnSlots && !watching_.load(); ++i)
                if ((turns_[i].load() & TurnInProcess) != 0) watching_.store(true);
        }
    }
    parked_.fetch_sub(1);
    if (watcher) {
        hasWatcher_ = false;
        // Another parked call becomes the watcher.
        parkCv_.notify_one();
    }
    return joined;
}

bool SocketSetImpl_t::Wait() {
    if (!turns_ || InProcessHere()) return WaitEvents(nullptr);
    int slot = -1;
    if (!TakeTurn(slot) && !Park(slot)) return false;
    struct Release_t {
        SocketSetImpl_t* set;
        int slot;
        ~Release_t() { set->ReleaseTurn(slot); }
    } release{this, slot};
    return WaitEvents(slot >= 0 ? &turns_[slot] : nullptr);
}

bool SocketSetImpl_t::WaitEvents(std::atomic<std::uint64_t>* turn) {
    epoll_event events[MaxEventsPerWait];
    for (;;) {
        if (closed_.load()) return false;
        int epfd = epfdShared_.load();
        if (epfd < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_.load()) return false;
            EnsureOpen();
            epfd = epfd_.Get();
        }
        Ready_t r{};
        if (PopReady(r)) {
            // More left: another sleeping thread takes the next.
            KickIfNeeded();
            if (BeginQueued(r)) {
                Dispatch(r.index, r.id, turn);
                return true;
            }
            continue;
        }
        sleepers_.fetch_add(1);
        if (queued_.load() != 0 || closed_.load()) {
            sleepers_.fetch_sub(1);
            continue;
        }
        const std::uint64_t epoch = SocketDescriptor_t::NewWaitEpoch();
        systemWaits_.fetch_add(1, std::memory_order_relaxed);
        const int n = ::epoll_wait(epfd, events, MaxEventsPerWait, tStackUsed ? IdleStackReleaseMs : -1);
        sleepers_.fetch_sub(1);
        if (n < 0) {
            if (errno == EINTR) continue;
            SocketError_t::ThrowIO(errno, "Waiting on the socket set failed");
        }
        if (n == 0) {
            // Idle since its last Process: the pages it used below here go back to the system.
            KaPaxThread::Thread_t::ReleaseUnusedStack();
            tStackUsed = false;
            continue;
        }
        if (!TakeEvents(events, n, epoch, r)) continue;
        if (BeginQueued(r)) {
            Dispatch(r.index, r.id, turn);
            return true;
        }
    }
}

bool SocketSetImpl_t::TakeEvents(const epoll_event* events, int n, std::uint64_t epoch, Ready_t& first) {
    bool have = false;
    // The entries for other threads, queued together under one lock.
    Ready_t more[MaxEventsPerWait];
    int moreCount = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t data = events[i].data.u64;
        if (data == WakeData || data == KickData) continue;
        const auto index = static_cast<std::uint32_t>(data & SlotMask);
        const std::uint64_t id = data >> SlotBits;
        Slot_t& s = SlotAt(index);
        std::uint64_t w = s.word.load();
        for (;;) {
            // Dropped meanwhile, or its slot reused: nothing to do.
            if (IdOf(w) != id) break;
            if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && s.edge.load()) s.peerEnded.store(true);
            // Input while it is held, or room to write nobody asked for.
            if (!Concerns(s, events[i].events)) break;
            const State_t state = StateOf(w);
            if (state == Armed) {
                // A one-shot event is the only one of its arming: its socket was
                // ready when it was taken and nobody read it since.
                if (!s.word.compare_exchange_weak(w, Word(id, Queued))) continue;
                const Ready_t r{index, id, s.edge.load() ? epoch : 0};
                if (!have) {
                    first = r;
                    have = true;
                } else {
                    more[moreCount++] = r;
                }
                break;
            }
            // Held by a thread (or waiting in the queue): it looks again
            // before it lets the socket be watched.
            if ((state == Queued || state == Claimed || state == Running) && s.edge.load() && (w & AgainBit) == 0) {
                if (!s.word.compare_exchange_weak(w, w | AgainBit)) continue;
            }
            break;
        }
    }
    if (moreCount > 0) {
        {
            std::lock_guard<std::mutex> q(queueMutex_);
            queue_.insert(queue_.end(), more, more + moreCount);
            queued_.fetch_add(moreCount);
        }
        KickIfNeeded();
    }
    return have;
}

bool SocketSetImpl_t::BeginQueued(const Ready_t& r) {
    Slot_t& s = SlotAt(r.index);
    std::uint64_t w = s.word.load();
    do {
        if (!Is(w, r.id, Queued)) return false;
    } while (!s.word.compare_exchange_weak(w, Word(r.id, Claimed) | (w & AgainBit)));
    // The event may be older than a read of the socket that took its data:
    // look before Process waits for input that is not there.
    if (r.epoch != 0 && s.desc->LastReadEpoch() >= r.epoch && !Gone(s) && !Readable(s)) {
        if (!Settle(r.index, r.id, false)) DropOwned(r.index, r.id);
        return false;
    }
    return Begin(r.index, r.id);
}

bool SocketSetImpl_t::Readable(Slot_t& s) const noexcept {
    const short wanted =
        static_cast<short>((s.holdInput.load() ? 0 : POLLIN | POLLRDHUP) | (s.wantWrite.load() ? POLLOUT : 0));
    // Input held and no write wanted: nothing brings Process, not even an end (its handler
    // would find nothing it can do yet and be served again at once).
    if (wanted == 0) return false;
    SocketDescriptor_t::Use_t use(*s.desc);
    if (!use) return true;
    pollfd p{use.Fd(), wanted, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A failure is left to Process, which meets it on its read or write.
    return r != 0;
}

bool SocketSetImpl_t::Concerns(const Slot_t& s, std::uint32_t events) noexcept {
    if (!s.edge.load()) return true;
    const bool input = (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0;
    const bool output = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    return (input && !s.holdInput.load()) || (output && s.wantWrite.load());
}

bool SocketSetImpl_t::Begin(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    std::uint64_t w = s.word.load();
    // The socket's input as of now is Process's to read: events that came
    // while the entry was held are covered by it.
    while (!Gone(s) && Is(w, id, Claimed))
        if (s.word.compare_exchange_weak(w, Word(id, Running))) {
            // The write interest is served by this Process; its handler asks again when it needs to.
            s.wantWrite.store(false);
            if (s.edge) s.desc->ForgetEmptied();
            return true;
        }
    DropOwned(index, id);
    return false;
}

void SocketSetImpl_t::Dispatch(std::uint32_t index, std::uint64_t id, std::atomic<std::uint64_t>* turn) {
    Slot_t& s = SlotAt(index);
    if (turn) NoteProcessBegins(*turn);
    // The slot's fields stay as they are while this thread holds the entry.
    SocketHandler_t* handler = s.handler;
    ServerSocketHandler_t* serverHandler = s.serverHandler;
    const InProcess_t frame{this, index, id, tInProcess};
    tInProcess = &frame;
    tStackUsed = true;
    try {
        if (handler) {
            KaPaxIo::Connection_t socket = s.socket;
            handler->Process(socket);
        } else {
            ServerSocket_t server = s.server;
            serverHandler->Process(server);
        }
    } catch (...) {
        tInProcess = frame.outer;
        if (turn) turn->store(TurnTaken);
        AfterProcess(index, id);
        throw;
    }
    tInProcess = frame.outer;
    if (turn) turn->store(TurnTaken);
    AfterProcess(index, id);
}

void SocketSetImpl_t::AfterProcess(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    // Process has returned: from here a Remove cancels the entry and the
    // handler is its caller's. Only this thread leaves Running; others may
    // set the Again bit meanwhile.
    std::uint64_t w = s.word.load();
    while (!s.word.compare_exchange_weak(w, Word(id, Claimed) | (w & AgainBit))) {
    }
    if (Gone(s)) {
        DropOwned(index, id);
        return;
    }
    if (s.hasLayer.load() && !s.holdInput.load()) {
        std::lock_guard<std::mutex> arm(s.armMutex);
        // Under the slot's lock: a Remove or Close that would free the layer's
        // owner cannot cancel the entry until the answer is in.
        if (Is(s.word.load(), id, Claimed) && !Gone(s) && !s.layer.IsNull()) {
            bool buffered = false;
            try {
                buffered = s.layer->HasBufferedInput();
            } catch (...) {
                buffered = false;
            }
            w = s.word.load();
            if (buffered && Is(w, id, Claimed) && s.word.compare_exchange_strong(w, Word(id, Queued))) {
                Enqueue(index, id);
                return;
            }
        }
    }
    // A socket emptied of data may still hold its end, which brings no edge of its own.
    const bool settled = s.edge ? Settle(index, id, !s.desc->Emptied() || s.peerEnded.load()) : Rearm(index, id);
    if (!settled) DropOwned(index, id);
}

bool SocketSetImpl_t::Settle(std::uint32_t index, std::uint64_t id, bool unsure) {
    Slot_t& s = SlotAt(index);
    std::uint64_t w = s.word.load();
    for (;;) {
        if (!Is(w, id, Claimed)) return false;
        if (w & AgainBit) {
            // An event came while the entry was held: its data may or may not
            // have been read.
            if (!s.word.compare_exchange_weak(w, Word(id, Claimed))) continue;
            w = Word(id, Claimed);
            unsure = true;
        }
        if (unsure) {
            if (Gone(s)) return false;
            if (Readable(s)) {
                if (!s.word.compare_exchange_strong(w, Word(id, Queued))) continue;
                Enqueue(index, id);
                return true;
            }
            unsure = false;
        }
        // Empty now: the next data brings an event, which finds the entry
        // Armed or, while it is still held, sets the Again bit and fails this.
        if (s.word.compare_exchange_weak(w, Word(id, Armed))) return true;
    }
}

bool SocketSetImpl_t::Rearm(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    std::lock_guard<std::mutex> arm(s.armMutex);
    SocketDescriptor_t::Use_t use(*s.desc);
    if (!use || Gone(s)) return false;
    // Armed before the registration: its event may come at once, to any thread.
    // A cancelled entry stays cancelled and is dropped.
    std::uint64_t claimed = Word(id, Claimed);
    if (!s.word.compare_exchange_strong(claimed, Word(id, Armed))) return false;
    epoll_event ev{};
    ev.events = ListenerEvents;
    ev.data.u64 = EventData(index, id);
    const bool ok = ::epoll_ctl(epfdShared_.load(), EPOLL_CTL_MOD, use.Fd(), &ev) == 0;
    // A Remove, Close or socket Close that ran since the check above either
    // saw the entry Armed and takes it, or is seen here: then whoever wins the
    // entry back drops it (or, for a waiting thread, finds it gone). The same
    // holds when it cannot be watched.
    if (ok && !Gone(s)) return true;
    std::uint64_t expected = Word(id, Armed);
    return !s.word.compare_exchange_strong(expected, Word(id, Claimed));
}

}  // namespace KaPaxNet
