// A process-wide bound on one kind of dispatcher thread: the threads started in place of socket-set
// calls that hold theirs, and the pipelining connection threads. Each is taken before its thread
// starts and given back when it ends. The application log hears of a bound once per episode: one
// line when the bound is met, one when the system has no thread to give, and again only after the
// count has fallen to three quarters of the bound (or after StartFailureEpisodeMs without a failed
// start), so that a server under pressure never floods its log.
#pragma once
#include <atomic>
#include "KaNuvCore/Messages.h"

namespace KaNuvHttp {

class DisThreadBound {
public:
    // Failed starts this far apart belong to one episode (one log line): under the system's limit
    // starts fail and succeed by turns as threads end.
    static constexpr int StartFailureEpisodeMs = 10000;

    explicit DisThreadBound(const KaNuvCore::Messages::Entry& atBound) noexcept : atBound_(atBound) {}
    DisThreadBound(const DisThreadBound&) = delete;
    DisThreadBound& operator=(const DisThreadBound&) = delete;

    // The threads started in place of held socket-set calls, every server of the process.
    static DisThreadBound& HeldCallThreads() noexcept;
    // The pipelining connection threads, every server of the process.
    static DisThreadBound& ConnectionThreads() noexcept;

    // Takes one when fewer than `bound` are taken (a negative bound: no bound); at the bound, false
    // and the episode's log line.
    bool TryTake(int bound) noexcept;
    void Give() noexcept;
    // A thread could not be started (`what`: the system's reason); the episode's log line.
    void StartFailed(const char* what) noexcept;
    void Started() noexcept;
    // A start failed, and none has succeeded since.
    bool StartFailingNow() const noexcept { return failing_.load(); }
    int GetCount() const noexcept { return count_.load(); }

private:
    const KaNuvCore::Messages::Entry& atBound_;
    std::atomic<int> count_{0};
    // The bound of the episode under way, 0 when none is.
    std::atomic<int> episodeBound_{0};
    std::atomic<bool> failing_{false};
    std::atomic<long long> failedAtMs_{0};
};

}  // namespace KaNuvHttp
