/*
 * Counts the taken threads of one kind with a compare-and-swap loop and logs each pressure episode
 * only once. episodeBound_ marks a bound episode under way: TryTake sets it when the bound is met,
 * and Give clears it once the count has fallen to three quarters of that bound. failedAtMs_ groups
 * failed starts that come within StartFailureEpisodeMs of each other, and failing_ holds until a
 * later start succeeds.
 */
#include "KaNuvHttp/dispatcher/DisThreadBound.h"
#include <chrono>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/ServerLog.h"

namespace KaNuvHttp {

namespace {

long long NowMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DisThreadBound& DisThreadBound::HeldCallThreads() noexcept {
    // A function-local static is made on first use and is shared by every server of the process.
    static DisThreadBound bound(KaNuvCore::Messages::HeldCallThreadsAtBound);
    return bound;
}

DisThreadBound& DisThreadBound::ConnectionThreads() noexcept {
    static DisThreadBound bound(KaNuvCore::Messages::ConnectionThreadsAtBound);
    return bound;
}

bool DisThreadBound::TryTake(int bound) noexcept {
    int count = count_.load();
    for (;;) {
        // A failed compare_exchange_weak reloads count, so the bound is checked against the
        // current value on each pass. A negative bound never stops the loop.
        if (bound >= 0 && count >= bound) break;
        if (count_.compare_exchange_weak(count, count + 1)) return true;
    }
    int none = 0;
    // Only the caller that moves episodeBound_ away from 0 logs. A bound of 0 is stored as 1 so
    // that the episode still reads as under way.
    if (episodeBound_.compare_exchange_strong(none, bound > 0 ? bound : 1)) {
        KaNuvCore::Quietly([&] {
            KaPaxMsg::Message_t m = KaNuvCore::Messages::Warn(atBound_) << bound;
            NUV_TRACE(GetHttpDispTracer, 2, m);
            ServerLog::Write(m);
        });
    }
    return false;
}

void DisThreadBound::Give() noexcept {
    const int count = count_.fetch_sub(1) - 1;
    int bound = episodeBound_.load();
    // The episode ends once the pressure has clearly gone, not at every thread that comes back.
    if (bound > 0 && count <= bound * 3 / 4) episodeBound_.compare_exchange_strong(bound, 0);
}

void DisThreadBound::StartFailed(const char* what) noexcept {
    failing_.store(true);
    const long long now = NowMs();
    const long long last = failedAtMs_.exchange(now);
    // A last of 0 means no earlier failure. Each failure moves the time forward, so failures that
    // keep coming less than 10000 ms apart stay one episode with one line.
    if (last != 0 && now - last < StartFailureEpisodeMs) return;
    KaNuvCore::Quietly([&] {
        KaPaxMsg::Message_t m = KaNuvCore::Messages::Error(KaNuvCore::Messages::DispatcherThreadNotStarted) << what;
        NUV_TRACE(GetHttpDispTracer, 2, m);
        ServerLog::Write(m);
    });
}

void DisThreadBound::Started() noexcept {
    // The flag is written only when it is set, so a success with no failure pending does not write
    // the shared atomic.
    if (failing_.load()) failing_.store(false);
}

}  // namespace KaNuvHttp
