/*
 * Keeps the record of one URI handler. Call enters the record's gate and, given a non-null client
 * connection, lists it in clients_. RemoveAndWait stops the waits of those listed clients first,
 * then lets the gate wait for the calls still in progress.
 */
#include "KaNuvHttp/DisHandlerUse.h"

namespace KaNuvHttp {

DisHandlerUse::Call::Call(DisHandlerUse* use, const HttpServerConnection* client) {
    if (!use || !use->gate_.Enter()) return;
    use_ = use;
    // Without a client connection the call is entered, but nothing is listed for StopAll to reach.
    if (!client || client->IsNull()) return;
    try {
        client_ = use->clients_.Add(*client);
        clientAdded_ = true;
    } catch (...) {
        // No memory for the place: the call does not run.
        Leave();
    }
}

void DisHandlerUse::Call::Leave() noexcept {
    // A null use_ marks a call that was never entered or has already left, so a second Leave does
    // nothing.
    if (!use_) return;
    if (clientAdded_) use_->clients_.Remove(client_);
    clientAdded_ = false;
    use_->gate_.Exit();
    use_ = nullptr;
}

DisHandlerUse::DisHandlerUse(URIHandler* handler, bool withLock)
    : handler_(handler),
      lock_(withLock ? std::make_unique<KaPaxThread::Mutex_t>() : nullptr),
      memoryBased_(handler->GetMemoryBasedFlag()),
      path_(handler->GetURI() ? handler->GetURI() : "") {}

void DisHandlerUse::RemoveAndWait() {
    // The clients are stopped first, so a call blocked on a stalled client ends and the gate's
    // wait can finish.
    clients_.StopAll();
    gate_.RemoveAndWait();
}

}  // namespace KaNuvHttp
