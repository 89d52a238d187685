/*
 * Builds a trace object, taking a null name as empty. A line is written through the registry only
 * when every bit of the mask is enabled.
 */
#include "KaPaxTrc/TraceObj_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

namespace KaPaxTrc {

TraceObj_t::TraceObj_t(const char* name, int kind, unsigned mask)
    : enabled(mask), name_(name ? name : ""), kind_(kind) {}

void TraceObj_t::Trace(unsigned mask, const char* text, const char* file, unsigned long line) noexcept {
    if (!IsEnabled(mask)) return;
    TraceRegistry_t::Instance().Write(*this, mask, text, file, line);
}

}  // namespace KaPaxTrc
