// Interlocked increment and decrement of shared counters.
#pragma once
#include <atomic>

namespace KaPaxSync {

// Both return the new value.
inline long InterlockedIncrement(std::atomic<long>& v) noexcept { return v.fetch_add(1) + 1; }
inline long InterlockedDecrement(std::atomic<long>& v) noexcept { return v.fetch_sub(1) - 1; }
inline int InterlockedIncrement(std::atomic<int>& v) noexcept { return v.fetch_add(1) + 1; }
inline int InterlockedDecrement(std::atomic<int>& v) noexcept { return v.fetch_sub(1) - 1; }

}  // namespace KaPaxSync
