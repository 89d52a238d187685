#include "KaPaxNet/SocketSetImpl_t.h"
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>
#include "KaPaxNet/SocketError_t.h"

namespace KaPaxNet {

namespace {

// The id of the wake-up descriptor's events; entries count from 1.
constexpr std::uint64_t WakeId = 0;
constexpr int LargestSet = 65536;

} // namespace

SocketSetImpl_t::SocketSetImpl_t(int maxSockets) : maxSockets_(std::clamp(maxSockets, 1, LargestSet)) {}

SocketSetImpl_t::~SocketSetImpl_t() {
    for (auto& [id, e] : entries_) e.desc->RemoveSet(this);
    if (epfd_ >= 0) ::close(epfd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SocketSetImpl_t::EnsureOpen() {
    if (epfd_ >= 0) return;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) SocketError_t::ThrowIO(errno, "Cannot create a socket set");
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(ep);
        SocketError_t::ThrowIO(err, "Cannot create a socket set");
    }
    // Level-triggered and never read: once signalled, every wait returns at once.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeId;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        const int err = errno;
        ::close(ep);
        ::close(wake);
        SocketError_t::ThrowIO(err, "Cannot create a socket set");
    }
    epfd_ = ep;
    wakeFd_ = wake;
    if (closed_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    }
}

void SocketSetImpl_t::Add(const Socket_t& socket, SocketHandler_t* handler) {
    if (!handler) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: no handler");
    if (socket.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: the connection is not a socket");
    Entry_t e;
    e.desc = socket.GetSocketImpl()->GetDescriptor();
    if (!e.desc) SocketError_t::Throw<KaPaxIo::IOException_t>("SocketSet_t::Add: socket is not connected");
    e.socket = socket;
    e.handler = handler;
    AddEntry(e);
}

void SocketSetImpl_t::Add(const ServerSocket_t& socket, ServerSocketHandler_t* handler) {
    if (!handler) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: no handler");
    if (socket.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: empty server socket");
    Entry_t e;
    e.desc = socket.GetImpl()->GetDescriptor();
    e.server = socket;
    e.serverHandler = handler;
    AddEntry(e);
}

void SocketSetImpl_t::AddEntry(Entry_t entry) {
    std::vector<Entry_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket set is closed");
    if (static_cast<int>(entries_.size()) >= maxSockets_)
        SocketError_t::Throw<KaPaxIo::IOException_t>("Socket set is full (" + std::to_string(maxSockets_) + " sockets)");
    EnsureOpen();
    SocketDescriptor_t* desc = entry.desc.Get();
    if (auto b = byDesc_.find(desc); b != byDesc_.end() && !Gone(entries_.at(b->second)))
        throw KaPaxMsg::IllegalArgumentError_t("SocketSet_t::Add: the socket is already in the set");
    if (desc->IsClosed()) SocketError_t::Throw<KaPaxIo::IOException_t>("Socket is closed");
    desc->AddSet(this, weak_from_this());
    const std::uint64_t id = nextId_++;
    auto [it, inserted] = entries_.emplace(id, entry);
    const auto previous = byDesc_.find(desc);
    const std::uint64_t previousId = previous != byDesc_.end() ? previous->second : 0;
    byDesc_[desc] = id;
    // A Close that ran before AddSet did not see this set: look again.
    if (desc->IsClosed() || !Arm(id, it->second, true)) {
        entries_.erase(it);
        if (previousId) byDesc_[desc] = previousId;
        else {
            byDesc_.erase(desc);
            desc->RemoveSet(this);
        }
        SocketError_t::Throw<KaPaxIo::IOException_t>("SocketSet_t::Add: the socket is closed or cannot be watched");
    }
}

bool SocketSetImpl_t::Arm(std::uint64_t id, Entry_t& e, bool add) {
    SocketDescriptor_t::Use_t use(*e.desc);
    if (!use) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    int rc = ::epoll_ctl(epfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, use.Fd(), &ev);
    if (rc != 0 && add && errno == EEXIST) rc = ::epoll_ctl(epfd_, EPOLL_CTL_MOD, use.Fd(), &ev);
    else if (rc != 0 && !add && errno == ENOENT) rc = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, use.Fd(), &ev);
    if (rc != 0) return false;
    e.fd = use.Fd();
    e.state = State_t::Armed;
    registered_[e.fd] = id;
    return true;
}

void SocketSetImpl_t::Drop(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry_t& e = it->second;
    if (auto r = registered_.find(e.fd); e.fd >= 0 && r != registered_.end() && r->second == id) {
        registered_.erase(r);
        // Only while the number is still this socket's: a closed one left the
        // epoll set by itself, and its number may belong to another socket now.
        SocketDescriptor_t::Use_t use(*e.desc);
        if (use && use.Fd() == e.fd) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e.fd, nullptr);
    }
    if (auto b = byDesc_.find(e.desc.Get()); b != byDesc_.end() && b->second == id) {
        byDesc_.erase(b);
        e.desc->RemoveSet(this);
    }
    // Handles are released by the caller after the lock: the last release of a
    // socket closes it, and closing calls back into the set.
    graveyard_.push_back(std::move(e));
    entries_.erase(it);
}

bool SocketSetImpl_t::Remove(const SocketDescriptor_t* desc) {
    std::vector<Entry_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return false;
    Entry_t& e = entries_.at(b->second);
    e.removed = true;
    if (e.state != State_t::InProcess) Drop(b->second);
    dead.swap(graveyard_);
    return true;
}

void SocketSetImpl_t::OnSocketClosed(const SocketDescriptor_t* desc) {
    std::vector<Entry_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto b = byDesc_.find(desc); b != byDesc_.end() && entries_.at(b->second).state != State_t::InProcess)
        Drop(b->second);
    dead.swap(graveyard_);
}

bool SocketSetImpl_t::SetInputLayer(const SocketDescriptor_t* desc, const KaPaxIo::Connection_t& layer) {
    KaPaxIo::Connection_t old;
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    if (b == byDesc_.end()) return false;
    Entry_t& e = entries_.at(b->second);
    old = e.layer;
    e.layer = layer;
    return true;
}

int SocketSetImpl_t::GetSocketCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

bool SocketSetImpl_t::IsMarkedForRemoval(const SocketDescriptor_t* desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byDesc_.find(desc);
    return b != byDesc_.end() && Gone(entries_.at(b->second));
}

bool SocketSetImpl_t::IsClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void SocketSetImpl_t::Close() {
    std::vector<Entry_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    std::vector<std::uint64_t> idle;
    for (const auto& [id, e] : entries_)
        if (e.state != State_t::InProcess) idle.push_back(id);
    for (std::uint64_t id : idle) Drop(id);
    ready_.clear();
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    }
    dead.swap(graveyard_);
}

bool SocketSetImpl_t::Wait() {
    for (;;) {
        int epfd;
        {
            std::vector<Entry_t> dead;
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) return false;
            EnsureOpen();
            while (!ready_.empty()) {
                const std::uint64_t id = ready_.front();
                ready_.pop_front();
                auto it = entries_.find(id);
                if (it == entries_.end() || it->second.state != State_t::Queued) continue;
                if (Gone(it->second)) {
                    Drop(id);
                    continue;
                }
                dead.swap(graveyard_);
                Dispatch(id, it->second, lock);
                return true;
            }
            dead.swap(graveyard_);
            epfd = epfd_;
        }
        epoll_event ev{};
        const int n = ::epoll_wait(epfd, &ev, 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            SocketError_t::ThrowIO(errno, "Waiting on the socket set failed");
        }
        if (n == 0 || ev.data.u64 == WakeId) continue;
        std::vector<Entry_t> dead;
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = entries_.find(ev.data.u64);
        if (it == entries_.end() || it->second.state != State_t::Armed) continue;
        if (Gone(it->second)) {
            Drop(ev.data.u64);
            dead.swap(graveyard_);
            continue;
        }
        Dispatch(ev.data.u64, it->second, lock);
        return true;
    }
}

void SocketSetImpl_t::Dispatch(std::uint64_t id, Entry_t& e, std::unique_lock<std::mutex>& lock) {
    e.state = State_t::InProcess;
    Socket_t socket = e.socket;
    ServerSocket_t server = e.server;
    SocketHandler_t* handler = e.handler;
    ServerSocketHandler_t* serverHandler = e.serverHandler;
    lock.unlock();
    try {
        if (handler) handler->Process(socket);
        else serverHandler->Process(server);
    } catch (...) {
        AfterProcess(id);
        throw;
    }
    AfterProcess(id);
}

void SocketSetImpl_t::AfterProcess(std::uint64_t id) {
    std::vector<Entry_t> dead;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry_t& e = it->second;
    if (Gone(e)) {
        Drop(id);
    } else {
        bool buffered = false;
        if (!e.layer.IsNull()) {
            // Under the lock: a Remove or Close that would free the layer's
            // owner has to wait until the answer is in.
            try {
                buffered = e.layer->HasBufferedInput();
            } catch (...) {
                buffered = false;
            }
        }
        if (buffered) {
            e.state = State_t::Queued;
            ready_.push_back(id);
        } else if (!Arm(id, e, false)) {
            Drop(id);
        }
    }
    dead.swap(graveyard_);
}

} // namespace KaPaxNet
