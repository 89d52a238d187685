// Holds the one implementation of an interface that a module above the HTTP layer registers when the
// library loads. Declared `constinit` at namespace scope, a slot holds null before any initialiser of
// the library runs, whatever their order, and the registered pointer afterwards.
#pragma once
#include <atomic>

namespace KaNuvHttp {

template <class T>
class RegisteredSlot {
public:
    constexpr RegisteredSlot() noexcept = default;
    const T* Get() const noexcept { return value_.load(std::memory_order_acquire); }
    void Set(const T* value) noexcept { value_.store(value, std::memory_order_release); }

private:
    std::atomic<const T*> value_{nullptr};
};

}  // namespace KaNuvHttp
