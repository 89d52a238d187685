#include "KaNuvHttp/DisHandlerUse.h"

namespace KaNuvHttp {

DisHandlerUse::Call::Call(DisHandlerUse* use) {
    if (use && use->gate_.Enter()) use_ = use;
}

void DisHandlerUse::Call::Leave() noexcept {
    if (!use_) return;
    use_->gate_.Exit();
    use_ = nullptr;
}

DisHandlerUse::DisHandlerUse(URIHandler* handler, bool withLock)
    : handler_(handler),
      lock_(withLock ? std::make_unique<KaPaxThread::Mutex_t>() : nullptr),
      memoryBased_(handler->GetMemoryBasedFlag()),
      path_(handler->GetURI() ? handler->GetURI() : "") {}

}  // namespace KaNuvHttp
