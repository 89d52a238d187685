// The thread body of one client request sent through the dispatcher: it sends the request, waits
// for the response and hands it to the caller's ClientHandler, whose Process runs under the lock
// chosen for that handler (the exchange itself runs without it).
#pragma once
#include <memory>
#include "KaNuvHttp/ClientHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaNuvHttp {

class DisClientRequestHandler : public KaPaxThread::Runnable_i {
public:
    // Keeps its own hold on the lock: `lockOwner` when the lock is a client handler's own, or the
    // dispatcher (through `dispatcher`) when it is the dispatcher's common one. Attaches the handler
    // twice: once for the thread's run, once for this object's life.
    DisClientRequestHandler(const HttpOutputRequest& request, KaPaxThread::Mutex_t* lock,
                            std::shared_ptr<KaPaxThread::Mutex_t> lockOwner, const Dispatcher& dispatcher,
                            ClientHandler* handler, bool multiThreadAware);
    // Detaches the handler the second time.
    ~DisClientRequestHandler() override;
    DisClientRequestHandler(const DisClientRequestHandler&) = delete;
    DisClientRequestHandler& operator=(const DisClientRequestHandler&) = delete;

    void Run(const KaPaxThread::Thread_t& thread) override;
    // Deletes the object.
    void Done(bool normalEnd) override;

private:
    HttpOutputRequest request_;
    KaPaxThread::Mutex_t* const lock_;
    std::shared_ptr<KaPaxThread::Mutex_t> lockOwner_;
    Dispatcher dispatcher_;
    ClientHandler* const handler_;
    const bool multiThreadAware_;
};

}  // namespace KaNuvHttp
