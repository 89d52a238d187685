// One socket set of a server's connections with the threads that wait on it. The lock serialises
// the pool's look at the socket count with adding a socket and with removing the set.
#pragma once
#include <memory>
#include "KaPaxIo/Connection_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

class DisGeneralSocketHandler;
class DisSetThreads;

class DisSocketSet {
public:
    // A set of `maxNumber` sockets with `threadCount` waiting threads (maxNumber / 10 when not given);
    // `maxHeldThreads` bounds the threads started in place of held calls in all sets of the process
    // (DisSetThreads::Start).
    DisSocketSet(int maxNumber, const KaPaxThread::Thread_t::Options_t& options, int maxHeldThreads);
    DisSocketSet(int maxNumber, const KaPaxThread::Thread_t::Options_t& options, int threadCount, int maxHeldThreads);
    // Closes the set, which ends its threads.
    ~DisSocketSet();
    DisSocketSet(const DisSocketSet&) = delete;
    DisSocketSet& operator=(const DisSocketSet&) = delete;

    void AddSocket(const KaPaxIo::Connection_t& socket, DisGeneralSocketHandler* handler) const;
    KaPaxNet::SocketSet_t::Removal_t RemoveSocket(const KaPaxIo::Connection_t& socket) const;
    void Close() const;

    const KaPaxThread::Mutex_t& GetMutex() const noexcept { return mutex_; }
    const KaPaxNet::SocketSet_t& GetSocketSet() const noexcept { return set_; }
    int GetSocketCount() const { return set_.GetSocketCount(); }
    // The sockets not taken out of the set (those whose handlers still run after removing them
    // left out).
    int GetLiveSocketCount() const { return set_.GetLiveSocketCount(); }
    // The set's threads, which a handler call that holds one for long has replaced.
    const std::shared_ptr<DisSetThreads>& GetThreads() const noexcept { return threads_; }

private:
    KaPaxNet::SocketSet_t set_;
    KaPaxThread::Mutex_t mutex_;
    std::shared_ptr<DisSetThreads> threads_;
};

}  // namespace KaNuvHttp
