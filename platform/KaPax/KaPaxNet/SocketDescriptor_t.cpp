/*
 * Counts the operations that use a socket number, so that Close can run at any time. Use_t
 * increments users_ and only then checks closed_. EndUse decrements the count and, if it was the
 * last user after Close, releases the number. Close marks the descriptor closed, shuts the socket
 * down to wake blocked calls, tells the registered socket sets, and releases the number only when
 * no Use_t holds it. In CloseNumber, the atomic exchange lets exactly one of Close, the last
 * EndUse and the destructor release the number.
 */
#include "KaPaxNet/SocketDescriptor_t.h"
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include "KaPaxNet/LingeringClose_t.h"
#include "KaPaxNet/SocketSetImpl_t.h"

namespace KaPaxNet {

// The count comes first and the closed_ check second. Close sets closed_ before it reads users_,
// so either Close sees this user and leaves the number open, or this use sees closed_ and backs
// out.
SocketDescriptor_t::Use_t::Use_t(SocketDescriptor_t& d) noexcept : d_(d) {
    d_.users_.fetch_add(1);
    if (d_.closed_.load()) {
        d_.EndUse();
        return;
    }
    fd_ = d_.fd_.load();
    // The number may already have been released by another caller; in that case the use backs out
    // in the same way.
    if (fd_ < 0) d_.EndUse();
}

SocketDescriptor_t::Use_t::~Use_t() {
    // Only a use that counted itself and got a number ends here; the others already backed out in
    // the constructor.
    if (fd_ >= 0) d_.EndUse();
}

SocketDescriptor_t::~SocketDescriptor_t() {
    // Setting closed_ keeps a late EndUse on the same path, and the exchange in CloseNumber makes
    // a second release do nothing.
    closed_.store(true);
    CloseNumber();
}

void SocketDescriptor_t::EndUse() noexcept {
    // Whoever sees the count reach 0 after Close closes the number; the
    // exchange in CloseNumber makes sure that happens once.
    if (users_.fetch_sub(1) == 1 && closed_.load()) CloseNumber();
}

void SocketDescriptor_t::CloseNumber() noexcept {
    // The first caller gets the number and every later one gets -1. Without lingering, `released`
    // closes the number when it goes out of scope.
    KaPaxIo::FileDescriptor_t released(fd_.exchange(-1));
    if (released && lingering_.load()) LingeringClose_t::Take(std::move(released));
}

int SocketDescriptor_t::ShutdownHow() const noexcept { return lingering_.load() ? SHUT_WR : SHUT_RDWR; }

void SocketDescriptor_t::Close() noexcept {
    // Only the first Close does the work; later calls return at once.
    if (closed_.exchange(true)) return;
    const int fd = fd_.load();
    // Wakes readers, writers and a blocked accept before the number goes away.
    if (fd >= 0) ::shutdown(fd, ShutdownHow());
    // The list is swapped out under the mutex and the sets are called without it, so
    // OnSocketClosed can call RemoveSet without a deadlock. A set that has already gone away fails
    // lock() and is skipped.
    std::vector<SetLink_t> sets;
    {
        std::lock_guard<std::mutex> lock(setsMutex_);
        sets.swap(sets_);
    }
    for (const auto& l : sets)
        if (auto s = l.set.lock()) s->OnSocketClosed(this);
    // If an operation is still running, its EndUse releases the number later.
    if (users_.load() == 0) CloseNumber();
}

void SocketDescriptor_t::Interrupt() noexcept {
    // The flag is set before the shutdown, so a woken operation already sees it. The shutdown goes
    // through a Use_t, so it never reaches a number that was already released.
    interrupted_.store(true);
    Use_t use(*this);
    if (use) ::shutdown(use.Fd(), ShutdownHow());
}

void SocketDescriptor_t::ShutdownInput() noexcept {
    // While lingering, the read side must stay open so that incoming data can still be drained.
    if (lingering_.load()) return;
    Use_t use(*this);
    if (use) ::shutdown(use.Fd(), SHUT_RD);
}

void SocketDescriptor_t::ShutdownOutput() noexcept {
    Use_t use(*this);
    if (use) ::shutdown(use.Fd(), SHUT_WR);
}

int SocketDescriptor_t::Poll(const Use_t& use, short events, int timeoutMs) const noexcept {
    using Clock = std::chrono::steady_clock;
    // A negative time-out means no limit, and the deadline is then unused.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The flags are checked before and after poll, because a shutdown by Close or Interrupt
        // wakes poll with ordinary events. EINTR goes round again with the time left: a 500 ms
        // wait interrupted after 200 ms polls again for 300.
        if (closed_.load() || interrupted_.load()) return -1;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{use.Fd(), events, 0};
        const int r = ::poll(&p, 1, wait);
        if (closed_.load() || interrupted_.load()) return -1;
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        // Any other poll failure returns an error event, so callers do not mistake it for a
        // time-out.
        if (errno != EINTR) return p.revents ? p.revents : POLLERR;
    }
}

void SocketDescriptor_t::AddSet(const SocketSetImpl_t* id, const std::weak_ptr<SocketSetImpl_t>& set) {
    std::lock_guard<std::mutex> lock(setsMutex_);
    // A set that registers twice is stored once, so it gets a single notice.
    for (const auto& l : sets_)
        if (l.id == id) return;
    sets_.push_back(SetLink_t{id, set});
}

// Compares by address only: locking the weak links here could end a set's
// life under this mutex, and its destructor unregisters from descriptors.
void SocketDescriptor_t::RemoveSet(const SocketSetImpl_t* id) {
    std::lock_guard<std::mutex> lock(setsMutex_);
    // At most one link is removed, which matches AddSet storing each set only once.
    for (auto it = sets_.begin(); it != sets_.end(); ++it)
        if (it->id == id) {
            sets_.erase(it);
            return;
        }
}

}  // namespace KaPaxNet
