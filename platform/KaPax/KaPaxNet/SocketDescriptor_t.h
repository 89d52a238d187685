// The system descriptor under a socket, shared by the socket, its streams and
// the socket sets that hold it. Close may come from any thread while others
// block on the descriptor: it shuts the socket down so that they wake at once,
// and the number itself is released only when no operation uses it any more,
// so that a descriptor number is never reused under a running operation.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaPaxNet {

class SocketSetImpl_t;

class SocketDescriptor_t : public KaPaxRef::RefCounted_t {
public:
    // Takes ownership of `fd`.
    explicit SocketDescriptor_t(KaPaxIo::FileDescriptor_t fd) noexcept : fd_(fd.Release()) {}
    ~SocketDescriptor_t() override;
    void DestroyThis() override { delete this; }

    // Holds the descriptor open for one operation; false (and fd -1) once closed.
    class Use_t {
    public:
        explicit Use_t(SocketDescriptor_t& d) noexcept;
        ~Use_t();
        Use_t(const Use_t&) = delete;
        Use_t& operator=(const Use_t&) = delete;
        explicit operator bool() const noexcept { return fd_ >= 0; }
        int Fd() const noexcept { return fd_; }

    private:
        SocketDescriptor_t& d_;
        int fd_ = -1;
    };

    bool IsClosed() const noexcept { return closed_.load(); }
    bool IsInterrupted() const noexcept { return interrupted_.load(); }

    // Marks the descriptor closed, wakes every operation blocked on it, tells the
    // socket sets that hold it, and releases it once the last operation is done.
    // Safe from any thread, also from within an operation; repeated calls do nothing.
    void Close() noexcept;
    // Makes every blocked and every later operation fail, without releasing the
    // descriptor (Close still does that).
    void Interrupt() noexcept;
    // Half-closes the sending direction: the peer reads the end of the stream.
    void ShutdownOutput() noexcept;
    void ShutdownInput() noexcept;
    // From now on the descriptor ends with a lingering close (LingeringClose_t): Close and
    // Interrupt shut only the sending direction, ShutdownInput does nothing, and the released
    // number goes to the lingering close, so that input still arriving is read and dropped
    // rather than answered with a reset. Those calls then no longer wake a blocked read: for the
    // thread that reads the socket, once it reads no more.
    void LingerOnClose() noexcept { lingering_.store(true); }
    bool IsLingering() const noexcept { return lingering_.load(); }

    // Waits at most `timeoutMs` (< 0: no limit) until `events` are signalled on
    // the descriptor of `use`. Returns the events seen, 0 on time-out; returns
    // -1 when the descriptor was closed or interrupted meanwhile.
    int Poll(const Use_t& use, short events, int timeoutMs) const noexcept;

    // The socket sets told of Close. A set registers itself when it takes the
    // socket and unregisters when it drops it.
    void AddSet(const SocketSetImpl_t* id, const std::weak_ptr<SocketSetImpl_t>& set);
    void RemoveSet(const SocketSetImpl_t* set);

    // What a socket set that watches the descriptor edge-triggered learns of its
    // reads: the wait epoch current at the last read (an event of an earlier
    // wait may announce data already read), and whether the last read left the
    // socket empty (a short read or none), so that new data brings a new event.
    void NoteRead(bool emptied) noexcept {
        lastReadEpoch_.store(waitEpoch_.load());
        emptied_.store(emptied, std::memory_order_relaxed);
    }
    std::uint64_t LastReadEpoch() const noexcept { return lastReadEpoch_.load(); }
    bool Emptied() const noexcept { return emptied_.load(std::memory_order_relaxed); }
    void ForgetEmptied() noexcept { emptied_.store(false, std::memory_order_relaxed); }
    // Starts a new wait epoch (shared by every set) and returns it; from 1.
    static std::uint64_t NewWaitEpoch() noexcept { return waitEpoch_.fetch_add(1) + 1; }

private:
    void EndUse() noexcept;
    void CloseNumber() noexcept;
    // SHUT_RDWR, or SHUT_WR once lingering.
    int ShutdownHow() const noexcept;

    // A bare number rather than a FileDescriptor_t: Close, the last Use_t and the
    // destructor race to release it, and the atomic exchange picks the one that does.
    std::atomic<int> fd_;
    std::atomic<int> users_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> lingering_{false};
    std::atomic<std::uint64_t> lastReadEpoch_{0};
    std::atomic<bool> emptied_{false};
    static inline std::atomic<std::uint64_t> waitEpoch_{0};
    std::mutex setsMutex_;
    struct SetLink_t {
        const SocketSetImpl_t* id;
        std::weak_ptr<SocketSetImpl_t> set;
    };
    std::vector<SetLink_t> sets_;
};

}  // namespace KaPaxNet
