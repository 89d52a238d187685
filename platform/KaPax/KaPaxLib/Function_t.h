// A function found in a loaded library; keeps that library loaded while it lives.
#pragma once
#include <cstring>
#include <memory>
#include <type_traits>
#include "KaPaxStr/String_t.h"

namespace KaPaxLib {

class Function_t {
public:
    // The null function.
    Function_t() = default;
    Function_t(void* address, const KaPaxStr::String_t& name, std::shared_ptr<void> library)
        : address_(address), name_(name), library_(std::move(library)) {}

    bool IsNull() const noexcept { return address_ == nullptr; }
    void* GetPointer() const noexcept { return address_; }
    const KaPaxStr::String_t& GetName() const noexcept { return name_; }

    // The address as a pointer to function type F (e.g. `int (*)(const char*)`); null when null.
    template <class F>
    F As() const noexcept {
        static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>,
                      "F must be a pointer to a function");
        F f;
        std::memcpy(&f, &address_, sizeof f);
        return f;
    }

private:
    void* address_ = nullptr;
    KaPaxStr::String_t name_;
    std::shared_ptr<void> library_;
};

}  // namespace KaPaxLib
