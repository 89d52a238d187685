#include "KaNuvCore/Catalog.h"
#include <new>

namespace KaNuvCore {

const KaPaxMsg::MessageCatalog_t& Catalog::GetCatalog() {
    // Built on first use (a failed construction is retried by the next call) and
    // never destroyed, so destructors of other static objects may still build messages.
    alignas(KaPaxMsg::MessageCatalog_t) static unsigned char storage[sizeof(KaPaxMsg::MessageCatalog_t)];
    static const KaPaxMsg::MessageCatalog_t* const catalog =
        ::new (static_cast<void*>(storage)) KaPaxMsg::MessageCatalog_t("nuv");
    return *catalog;
}

}  // namespace KaNuvCore
