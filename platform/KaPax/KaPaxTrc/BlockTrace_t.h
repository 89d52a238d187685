// Method entry and exit trace: writes an entry line when constructed and the
// matching exit line when it goes out of scope, if the object enables the mask.
#pragma once
#include "KaPaxTrc/TraceObj_t.h"

namespace KaPaxTrc {

class BlockTrace_t {
public:
    // `text` must outlive the block (normally a literal).
    BlockTrace_t(TraceObj_t& obj, const char* text, unsigned mask, const char* file, unsigned long line) noexcept
        : obj_(nullptr), text_(text), mask_(mask), file_(file), line_(line) {
        if (obj.IsEnabled(mask)) Enter(obj);
    }
    ~BlockTrace_t() {
        if (obj_) Leave();
    }
    BlockTrace_t(const BlockTrace_t&) = delete;
    BlockTrace_t& operator=(const BlockTrace_t&) = delete;

private:
    void Enter(TraceObj_t& obj) noexcept;
    void Leave() noexcept;

    TraceObj_t* obj_;  // set only when the entry line was written, so exits pair with entries
    const char* text_;
    unsigned mask_;
    const char* file_;
    unsigned long line_;
};

}  // namespace KaPaxTrc
