#include "KaNuvRpc/RpcServerHandler.h"
#include "KaNuvRpc/RpcServerHandlerImpl.h"
#include <exception>
#include <optional>
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvRpc {

namespace {

// Calls Detach at the end of a request's run, however it ends, once Attach has returned.
class DetachAtEnd {
public:
    explicit DetachAtEnd(RpcServerHandler& handler) : handler_(handler) {}
    ~DetachAtEnd() noexcept(false) {
        if (!armed_) return;
        // While an exception passes, Detach must not replace it.
        if (std::uncaught_exceptions() > pending_) {
            try {
                handler_.Detach();
            } catch (...) {
            }
            return;
        }
        handler_.Detach();
    }
    DetachAtEnd(const DetachAtEnd&) = delete;
    DetachAtEnd& operator=(const DetachAtEnd&) = delete;
    void Arm() { armed_ = true; }

private:
    RpcServerHandler& handler_;
    int pending_ = std::uncaught_exceptions();
    bool armed_ = false;
};

}  // namespace

void RunHandler(RpcServerHandler& handler, const KaPaxThread::Mutex_t* mutex, RpcServerCall& call) {
    DetachAtEnd detach(handler);
    // Declared after `detach`, so released before Detach runs.
    std::optional<KaPaxThread::MutexLock_t> lock;
    if (mutex != nullptr) lock.emplace(*mutex);
    handler.Attach();
    detach.Arm();
    handler.Process(call);
}

RpcServerHandler::Options::Options() : impl_(new OptionsImpl) {}

RpcServerHandler::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

RpcServerHandler::Options& RpcServerHandler::Options::operator=(const Options& other) {
    *impl_ = *other.impl_;
    return *this;
}

RpcServerHandler::Options::~Options() { delete impl_; }

RpcServerHandler::Options& RpcServerHandler::Options::SetThreadSafe(bool threadSafe) {
    impl_->SetThreadSafe(threadSafe);
    return *this;
}

}  // namespace KaNuvRpc
