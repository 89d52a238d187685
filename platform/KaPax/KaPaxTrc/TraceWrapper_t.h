// Static record of one trace object: name and kind, and the object itself,
// created on first use and the same object on every later use.
#pragma once
#include <atomic>
#include "KaPaxTrc/TraceObj_t.h"

namespace KaPaxTrc {

// An aggregate so that records are constant-initialised ({name, kind, nullptr})
// and usable from any static initialiser.
struct TraceWrapper_t {
    const char* name;
    int kind;
    std::atomic<TraceObj_t*> object;

    operator TraceObj_t&() {
        TraceObj_t* p = object.load(std::memory_order_acquire);
        return p ? *p : Create();
    }

    // Slow path of the first use; thread-safe, never throws.
    TraceObj_t& Create() noexcept;
};

}  // namespace KaPaxTrc
