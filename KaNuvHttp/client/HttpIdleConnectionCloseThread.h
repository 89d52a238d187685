// The thread of one client engine that closes pooled connections idle for its
// interval; it holds a reference on the engine and ends about one interval after
// it holds the last one.
#pragma once
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Runnable_i.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

class HttpClientImpl;

class HttpIdleConnectionCloseThread : public KaPaxThread::Runnable_i {
public:
    // Starts the thread; takes a reference on the engine.
    HttpIdleConnectionCloseThread(HttpClientImpl* engine, int intervalS);
    ~HttpIdleConnectionCloseThread() override;
    void Run(const KaPaxThread::Thread_t& thread) override;
    // Deletes the object: the thread is done with it.
    void Done(bool normalEnd) override;

private:
    void DoAction();

    bool running_ = true;
    KaPaxThread::Mutex_t mutex_;
    KaPaxThread::Thread_t* thread_;
    HttpClientImpl* engine_;
    int intervalS_;
};

}  // namespace KaNuvHttp
