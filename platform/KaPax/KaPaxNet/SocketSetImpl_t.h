// Implementation behind SocketSet_t: an epoll set in one-shot mode, so that a
// ready socket goes to exactly one waiting thread and comes back only after its
// handler returned. Entries are known by a generation number that is never
// reused, not by descriptor number: an event or a re-arm that concerns an entry
// the set has dropped meanwhile finds nothing and does nothing.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/ServerSocketHandler_t.h"
#include "KaPaxNet/ServerSocket_t.h"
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
    bool Remove(const SocketDescriptor_t* desc);
    bool SetInputLayer(const SocketDescriptor_t* desc, const KaPaxIo::Connection_t& layer);
    int GetSocketCount();
    int GetMaxSockets() const noexcept { return maxSockets_; }
    bool IsMarkedForRemoval(const SocketDescriptor_t* desc);
    bool IsClosed();
    bool Wait();
    void Close();

    // Called by a descriptor's Close.
    void OnSocketClosed(const SocketDescriptor_t* desc);

private:
    enum class State_t { Armed, Queued, InProcess };

    struct Entry_t {
        KaPaxRef::Ref_t<SocketDescriptor_t> desc;
        Socket_t socket;
        ServerSocket_t server;
        SocketHandler_t* handler = nullptr;
        ServerSocketHandler_t* serverHandler = nullptr;
        KaPaxIo::Connection_t layer;
        int fd = -1;
        State_t state = State_t::Armed;
        bool removed = false;
    };

    void EnsureOpen();  // under mutex_
    void AddEntry(Entry_t entry);
    void Drop(std::uint64_t id);  // under mutex_; the handles go to graveyard_
    bool Arm(std::uint64_t id, Entry_t& e, bool add);  // under mutex_
    bool Gone(const Entry_t& e) const noexcept { return e.removed || e.desc->IsClosed() || closed_; }
    // Runs the handler with the lock released, then re-arms, queues or drops the entry.
    void Dispatch(std::uint64_t id, Entry_t& e, std::unique_lock<std::mutex>& lock);
    void AfterProcess(std::uint64_t id);

    const int maxSockets_;
    std::mutex mutex_;
    int epfd_ = -1;
    int wakeFd_ = -1;
    bool closed_ = false;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, Entry_t> entries_;
    // The current entry of each descriptor (a removed one may still be in Process).
    std::unordered_map<const SocketDescriptor_t*, std::uint64_t> byDesc_;
    // Which entry's id the epoll registration of a descriptor number carries.
    std::unordered_map<int, std::uint64_t> registered_;
    // Entries whose layers hold input already: served before the next epoll wait.
    std::deque<std::uint64_t> ready_;
    // Dropped entries, whose handles are released once the lock is let go.
    std::vector<Entry_t> graveyard_;
};

} // namespace KaPaxNet
