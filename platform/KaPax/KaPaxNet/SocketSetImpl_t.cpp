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

}  // namespace

SocketSetImpl_t::SocketSetImpl_t(int maxSockets)
    : maxSockets_(std::clamp(maxSockets, 1, SocketSet_t::MaxSockets)),
      chunks_(
          std::make_unique<std::atomic<Slot_t*>[]>(static_cast<size_t>((maxSockets_ + ChunkSize - 1) / ChunkSize))) {}

SocketSetImpl_t::~SocketSetImpl_t() {
    for (auto& [desc, index] : byDesc_) SlotAt(index).desc->RemoveSet(this);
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
    const auto previous = byDesc_.find(desc.Get());
    Slot_t* previousSlot = previous != byDesc_.end() ? &SlotAt(previous->second) : nullptr;
    if (previousSlot && !Gone(*previousSlot))
        throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: the socket is already in the set");
    if (desc->IsClosed()) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");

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
    bool armed = false;
    {
        // A Close that ran before AddSet did not see this set: the use fails then.
        SocketDescriptor_t::Use_t use(*desc);
        if (use) {
            // The entry an earlier Add left in Process must not re-arm over this one.
            std::unique_lock<std::mutex> previousArm;
            if (previousSlot) previousArm = std::unique_lock<std::mutex>(previousSlot->armMutex);
            s.fd = use.Fd();
            // Published before the registration: its first event may come at once.
            s.word.store(Word(id, Armed));
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = EventData(index, id);
            int rc = ::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, s.fd, &ev);
            if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epfd_.Get(), EPOLL_CTL_MOD, s.fd, &ev);
            armed = rc == 0;
        }
    }
    if (!armed) {
        s.word.store(Free);
        dead.push_back(Dead_t{std::move(s.desc), std::move(s.socket), std::move(s.server), {}});
        s.fd = -1;
        if (!previousSlot) desc->RemoveSet(this);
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

bool SocketSetImpl_t::TakeIdle(std::uint32_t index) {
    Slot_t& s = SlotAt(index);
    std::uint64_t w = s.word.load();
    for (;;) {
        const std::uint64_t state = w & 3;
        if (state != Armed && state != Queued) return false;
        if (s.word.compare_exchange_weak(w, Word(w >> 2, InProcess))) return true;
    }
}

void SocketSetImpl_t::Drop(std::uint32_t index, std::vector<Dead_t>& dead) {
    Slot_t& s = SlotAt(index);
    SocketDescriptor_t* desc = s.desc.Get();
    const auto b = byDesc_.find(desc);
    const bool current = b != byDesc_.end() && b->second == index;
    dead.emplace_back();
    {
        std::lock_guard<std::mutex> arm(s.armMutex);
        if (current) {
            // Only while the number is still this socket's: a closed one left
            // the epoll set by itself, and its number may belong to another
            // socket now. A later entry of the same socket owns the
            // registration when this one is not current.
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
    if (current) {
        byDesc_.erase(b);
        desc->RemoveSet(this);
    }
    freeSlots_.push_back(index);
    --count_;
}

void SocketSetImpl_t::DropOwned(std::uint32_t index, std::uint64_t id) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (SlotAt(index).word.load() == Word(id, InProcess)) Drop(index, dead);
}

bool SocketSetImpl_t::Remove(const SocketDescriptor_t* desc) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return false;
    const std::uint32_t index = b->second;
    SlotAt(index).removed.store(true);
    if (TakeIdle(index)) Drop(index, dead);
    return true;
}

void SocketSetImpl_t::OnSocketClosed(const SocketDescriptor_t* desc) {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto b = byDesc_.find(desc); b != byDesc_.end() && TakeIdle(b->second)) Drop(b->second, dead);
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

bool SocketSetImpl_t::IsMarkedForRemoval(const SocketDescriptor_t* desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    return b != byDesc_.end() && Gone(SlotAt(b->second));
}

void SocketSetImpl_t::Close() {
    std::vector<Dead_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.exchange(true)) return;
    for (std::uint32_t index = 0; index < usedSlots_; ++index)
        if (TakeIdle(index)) Drop(index, dead);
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
                if (!s.word.compare_exchange_strong(expected, Word(id, InProcess))) continue;
                if (Gone(s)) {
                    Drop(index, dead);
                    continue;
                }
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
        if (!s.word.compare_exchange_strong(expected, Word(id, InProcess))) continue;
        if (Gone(s)) {
            DropOwned(index, id);
            continue;
        }
        Dispatch(index, id);
        return true;
    }
}

void SocketSetImpl_t::Dispatch(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    // The slot's fields stay as they are while this thread owns the entry.
    SocketHandler_t* handler = s.handler;
    ServerSocketHandler_t* serverHandler = s.serverHandler;
    try {
        if (handler) {
            KaPaxIo::Connection_t socket = s.socket;
            handler->Process(socket);
        } else {
            ServerSocket_t server = s.server;
            serverHandler->Process(server);
        }
    } catch (...) {
        AfterProcess(index, id);
        throw;
    }
    AfterProcess(index, id);
}

void SocketSetImpl_t::AfterProcess(std::uint32_t index, std::uint64_t id) {
    Slot_t& s = SlotAt(index);
    if (Gone(s)) {
        DropOwned(index, id);
        return;
    }
    if (s.hasLayer.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Gone(s) && !s.layer.IsNull()) {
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
    s.word.store(Word(id, Armed));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = EventData(index, id);
    const bool ok = ::epoll_ctl(epfdShared_.load(), EPOLL_CTL_MOD, use.Fd(), &ev) == 0;
    // A Remove, Close or socket Close that ran since the check above either
    // saw the entry Armed and takes it, or is seen here: then whoever wins the
    // entry back drops it. The same holds when it cannot be watched.
    if (ok && !Gone(s)) return true;
    std::uint64_t expected = Word(id, Armed);
    return !s.word.compare_exchange_strong(expected, Word(id, InProcess));
}

}  // namespace KaPaxNet
