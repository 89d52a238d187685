// Another implementation of an interface that the reverse channels register when the library loads,
// in place of the registered one for a test's scope (none for a null one); the registered one is
// back at the end, however the test ends. Only while no other thread uses the interface.
#pragma once

namespace KaNuvHttpTest {

template <class Interface, const Interface* (*Get)() noexcept, void (*Set)(const Interface*) noexcept>
class RegisteredInPlace {
public:
    explicit RegisteredInPlace(const Interface* replacement) : registered_(Get()) { Set(replacement); }
    ~RegisteredInPlace() { Set(registered_); }
    RegisteredInPlace(const RegisteredInPlace&) = delete;
    RegisteredInPlace& operator=(const RegisteredInPlace&) = delete;

    // The implementation registered when the library loaded.
    const Interface& Registered() const { return *registered_; }

private:
    const Interface* const registered_;
};

}  // namespace KaNuvHttpTest
