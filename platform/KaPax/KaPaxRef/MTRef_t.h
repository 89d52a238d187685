// Thread-safe reference counter under every shared implementation object.
#pragma once
#include <atomic>

namespace KaPaxRef {

class MTRef_t {
public:
    MTRef_t() noexcept = default;
    MTRef_t(const MTRef_t&) = delete;
    MTRef_t& operator=(const MTRef_t&) = delete;

    // Both return the new value.
    long operator++() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    long operator--() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    long Get() const noexcept { return count_.load(std::memory_order_acquire); }
    operator long() const noexcept { return Get(); }

private:
    std::atomic<long> count_{0};
};

}  // namespace KaPaxRef
