// Turn-taking behind the stream sequencers: hands out numbered turns and lets
// turn n run only after turn n-1 was released. Closing waits a bounded time for
// the turns handed out; past it, the turns not yet taken are aborted, so a
// connection closed under a pool's lock cannot hang the pool.
#pragma once
#include <climits>
#include <memory>
#include <thread>
#include "KaNuvCore/ObjectImpl.h"
#include "KaPaxThread/CondVar_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class SeqElement;

class SequencerImpl : public KaNuvCore::ObjectImpl {
public:
    // Bound of the wait in CloseAndWait when the owner names none; past it the turns
    // not yet taken are aborted (their sub-streams fail with message 104 or 113).
    static constexpr int DefaultCloseWaitMs = 60000;

    enum class Turn { Taken, Busy, Aborted };

    // `closeWaitMs` 0 or less gives DefaultCloseWaitMs.
    explicit SequencerImpl(int closeWaitMs);
    ~SequencerImpl() override;

    // The next turn, owned by the caller. Throws IllegalStateError_t (114) once closed.
    std::unique_ptr<SeqElement> Next();
    // The next turn, given to an element that holds none (a sub-stream opened again).
    void NextInto(SeqElement& element);
    // Stops handing out turns and waits until every turn handed out was released, at
    // most the close time-out; then aborts the turns not yet taken. A caller that holds
    // the running turn itself aborts the later ones at once.
    void CloseAndWait();
    // Stops handing out turns and aborts every turn not yet taken, waiting for none: for an
    // owner that ends, whose abandoned request may hold the running turn with nobody left to
    // release it. The holder of the running turn keeps it until it lets go.
    void Abandon();
    bool IsOpen() const;
    int GetCloseWaitMs() const noexcept { return closeWaitMs_; }

    // For SeqElement. TakeTurn blocks (when `block`) until the turn runs or is aborted.
    Turn TakeTurn(long long turn, bool block);
    bool IsAborted(long long turn) const;
    // Passes the turn on. One never taken first waits until it runs (or is aborted).
    void ReleaseTurn(long long turn, bool taken);

private:
    // Hands out the next turn's number; throws once closed.
    long long TakeNumber();

    const KaPaxThread::Mutex_t mutex_;
    const KaPaxThread::CondVar_t changed_;
    const int closeWaitMs_;
    bool open_ = true;
    long long handedOut_ = 0;
    // The turn that may run now; every earlier one has been released.
    long long running_ = 0;
    bool runningTaken_ = false;
    std::thread::id runningHolder_;
    // Turns from here on that were not taken are aborted.
    long long abortFrom_ = LLONG_MAX;
};

}  // namespace KaNuvHttp
