// A named trace object: the word of enabled category bits that trace sites test
// directly, and the operation that writes one trace line.
#pragma once
#include <atomic>
#include <string>

namespace KaPaxTrc {

class TraceObj_t {
public:
    // Kinds of trace object: ordinary lines, and method entry and exit.
    enum Kind { Ordinary = 2, MethodEntry = 3 };

    TraceObj_t(const char* name, int kind, unsigned mask);
    TraceObj_t(const TraceObj_t&) = delete;
    TraceObj_t& operator=(const TraceObj_t&) = delete;

    // Trace sites read this word themselves (relaxed) so that a disabled point
    // costs one load and a mask test.
    std::atomic<unsigned> enabled;

    // True when every bit of `mask` is enabled.
    bool IsEnabled(unsigned mask) const noexcept { return (enabled.load(std::memory_order_relaxed) & mask) == mask; }

    // Writes one line when the mask is enabled. Never throws: a failing output
    // must not disturb the traced code.
    void Trace(unsigned mask, const char* text, const char* file, unsigned long line) noexcept;

    const char* GetName() const noexcept { return name_.c_str(); }
    int GetKind() const noexcept { return kind_; }
    unsigned GetMask() const noexcept { return enabled.load(std::memory_order_relaxed); }
    // Sets this object alone; TraceRegistry_t::SetMask sets every object of a name.
    void SetMask(unsigned mask) noexcept { enabled.store(mask, std::memory_order_relaxed); }

private:
    std::string name_;
    int kind_;
};

}  // namespace KaPaxTrc
