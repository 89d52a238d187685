#include "KaPaxTrc/BlockTrace_t.h"
#include <string>
#include "KaPaxTrc/TraceRegistry_t.h"

namespace KaPaxTrc {

void BlockTrace_t::Enter(TraceObj_t& obj) noexcept {
    try {
        std::string line = "Entering ";
        line += text_ ? text_ : "";
        obj.Trace(mask_, line.c_str(), file_, line_);
        obj_ = &obj;
    } catch (...) {
    }
}

void BlockTrace_t::Leave() noexcept {
    try {
        std::string line = "Leaving ";
        line += text_ ? text_ : "";
        // Straight to the output, not through Trace: an entry line gets its exit
        // line even when the mask was turned off inside the block.
        TraceRegistry_t::Instance().Write(*obj_, mask_, line.c_str(), file_, line_);
    } catch (...) {
    }
}

}  // namespace KaPaxTrc
