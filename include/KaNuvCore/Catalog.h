// The library's message catalog "nuv": every user-visible text is one of its messages.
#pragma once
#include "KaPaxMsg/MessageCatalog_t.h"

namespace KaNuvCore {

class Catalog {
public:
    // The same object on every call, from any thread.
    static const KaPaxMsg::MessageCatalog_t& GetCatalog();
};

}  // namespace KaNuvCore
