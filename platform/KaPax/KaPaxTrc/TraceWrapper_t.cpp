#include "KaPaxTrc/TraceWrapper_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

namespace KaPaxTrc {

TraceObj_t& TraceWrapper_t::Create() noexcept {
    try {
        // The registry hands out one object per (name, kind), so threads racing
        // here all store the same pointer.
        TraceObj_t& obj = TraceRegistry_t::Instance().GetObject(name, kind);
        object.store(&obj, std::memory_order_release);
        return obj;
    } catch (...) {
        // Out of memory on first use: trace into a disabled object rather than
        // fail the caller; the next use tries again.
        static TraceObj_t fallback("", kind, 0);
        return fallback;
    }
}

}  // namespace KaPaxTrc
