#include "KaPaxNet/SocketSetImpl_t.h"
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>
#include "KaPaxNet/SocketError_t.h"
#include "KaPaxNet/SocketSet_t.h"

namespace KaPaxNet {

namespace {

// The data of the wake-up descriptor's events; an entry's data is never 0
// because ids count from 1.
constexpr std::uint64_t WakeData = 0;
constexpr int SlotBits = 16;
constexpr std::uint64_t SlotMask = (std::uint64_t{1} << SlotBits) - 1;

std::uint64_t EventData(std::uint32_t index, std::uint64_t id) noexcept { return id << SlotBits | index; }

// The entries whose Process runs on this thread, innermost first: a handler
// may wait on another set from inside Process.
struct InProcess_t {
    const SocketSetImpl_t* set;
    std::uint32_t index;
    std::uint64_t id;
    const InProcess_t* outer;
};
thread_local const InProcess_t* tInProcess = nullptr;

}  // namespace

SocketSetImpl_t::SocketSetImpl_t(int maxSockets)
    : maxSockets_(std::clamp(maxSockets, 1, SocketSet_t::MaxSockets)),
      chunks_(
          std::make_unique<std::atomic<Slot_t*>[]>(static_cast<size_t>((maxSockets_ + ChunkSize - 1) / ChunkSize))) {}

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
    epfd_ = std::move(ep);
    wakeFd_ = std::move(wake);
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
    s.removed.store(false);
    s.hasLayer.store(false);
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
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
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
        const std::uint64_t id = w >> StateBits;
        switch (StateOf(w)) {
            case Armed:
            case Queued:
            case Pending:
                if (s.word.compare_exchange_weak(w, Word(id, Claimed))) {
                    Drop(index, dead);
                    return Stopped_t::Dropped;
                }
                break;
            case Claimed:
                // Its holder has not begun Process (or has finished it): it
                // finds the entry cancelled and drops it.
                if (s.word.compare_exchange_weak(w, Word(id, Cancelled))) return Stopped_t::Cancelled;
                break;
            case Running: return Stopped_t::Running;
            case Cancelled: return Stopped_t::Cancelled;
            default: return Stopped_t::Dropped;
        }
    }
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
        if (current) {
            // Only while the number is still this socket's: a closed one left
            // the epoll set by itself, and its number may belong to another
            // socket now. A removed entry never owns the registration: the
            // socket's next entry does.
            SocketDescriptor_t::Use_t use(*desc);
            if (use && use.Fd() == s.fd) ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, s.fd, nullptr);
        }
        s.word.store(Free);
        s.fd = -1;
        s.handler = nullptr;
        s.serverHandler = nullptr;
        s.removed.store(false);
        s.hasLayer.store(false);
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
            if (StateOf(w) == Pending && !ArmNew(nextIndex, w >> StateBits)) Drop(nextIndex, dead);
        }
    }
}

void SocketSetImpl_t::DropOwned(std::uint32_t index, std::uint64_t id) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t w = SlotAt(index).word.load();
    if (w == Word(id, Claimed) || w == Word(id, Cancelled)) Drop(index, dead);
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
    const std::uint64_t id = s.word.load() >> StateBits;
    const Stopped_t stopped = Stop(index, dead);
    if (stopped == Stopped_t::Dropped) return SocketSetRemoval_t::Removed;
    // Held by a thread, which drops it; until then it lingers, and a new entry
    // of the socket waits for it.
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
    old = s.layer;
    s.layer = layer;
    s.hasLayer.store(!layer.IsNull());
    return true;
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
    ready_.clear();
    haveReady_.store(false);
    if (wakeFd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_.Get(), &one, sizeof one);
    }
}

bool SocketSetImpl_t::Wait() {
    for (;;) {
        if (closed_.load()) return false;
        int epfd = epfdShared_.load();
        if (epfd < 0 || haveReady_.load(std::memory_order_relaxed)) {
            std::vector<Dead_t> dead;
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_.load()) return false;
            EnsureOpen();
            epfd = epfd_.Get();
            while (!ready_.empty()) {
                const auto [index, id] = ready_.front();
                ready_.pop_front();
                Slot_t& s = SlotAt(index);
                std::uint64_t expected = Word(id, Queued);
                if (!s.word.compare_exchange_strong(expected, Word(id, Claimed))) continue;
                if (Gone(s)) {
                    Drop(index, dead);
                    continue;
                }
                // Cannot fail: only Stop cancels, and it holds mutex_ too.
                s.word.store(Word(id, Running));
                haveReady_.store(!ready_.empty());
                lock.unlock();
                dead.clear();
                Dispatch(index, id);
                return true;
            }
            haveReady_.store(false);
        }
        epoll_event ev{};
        const int n = ::epoll_wait(epfd, &ev, 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            SocketError_t::ThrowIO(errno, "Waiting on the socket set failed");
        }
        if (n == 0 || ev.data.u64 == WakeData) continue;
        const auto index = static_cast<std::uint32_t>(ev.data.u64 & SlotMask);
        const std::uint64_t id = ev.data.u64 >> SlotBits;
        Slot_t& s = SlotAt(index);
        // One-shot: this event is the only one of its arming. It finds nothing
        // when the entry was dropped (or its slot reused) meanwhile.
        std::uint64_t expected = Word(id, Armed);
        if (!s.word.compare_exchange_strong(expected, Word(id, Claimed))) continue;
        if (!Begin(index, id)) continue;
        Dispatch(index, id);
        return true;
    }
}

bool SocketSetImpl_t::Begin(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    std::uint64_t expected = Word(id, Claimed);
    if (!Gone(s) && s.word.compare_exchange_strong(expected, Word(id, Running))) return true;
    DropOwned(index, id);
    return false;
}

void SocketSetImpl_t::Dispatch(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    // The slot's fields stay as they are while this thread holds the entry.
    SocketHandler_t* handler = s.handler;
    ServerSocketHandler_t* serverHandler = s.serverHandler;
    const InProcess_t frame{this, index, id, tInProcess};
    tInProcess = &frame;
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
        AfterProcess(index, id);
        throw;
    }
    tInProcess = frame.outer;
    AfterProcess(index, id);
}

void SocketSetImpl_t::AfterProcess(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    // Process has returned: from here a Remove cancels the entry and the
    // handler is its caller's. Only this thread leaves Running.
    s.word.store(Word(id, Claimed));
    if (Gone(s)) {
        DropOwned(index, id);
        return;
    }
    if (s.hasLayer.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (s.word.load() == Word(id, Claimed) && !Gone(s) && !s.layer.IsNull()) {
            bool buffered = false;
            // Under the lock: a Remove or Close that would free the layer's
            // owner has to wait until the answer is in.
            try {
                buffered = s.layer->HasBufferedInput();
            } catch (...) {
                buffered = false;
            }
            if (buffered) {
                s.word.store(Word(id, Queued));
                ready_.emplace_back(index, id);
                haveReady_.store(true);
                return;
            }
        }
    }
    if (!Rearm(index, id)) DropOwned(index, id);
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
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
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
