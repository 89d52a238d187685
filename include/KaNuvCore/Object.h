// Handle base of every public class: one counted reference on a shared
// implementation. Copies share it; the last holder to let go destroys it.
#pragma once
#include <new>
#include <utility>
#include "KaNuvCore/ExceptionTracer.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvCore {

class Object {
public:
    Object() noexcept : impl(nullptr) {}
    Object(const Object& other) noexcept;
    // Wraps an implementation the library already has, adding one reference.
    explicit Object(KaPaxRef::RefCounted_t* implementation) noexcept;
    virtual ~Object();

    Object& operator=(const Object& other);

    bool IsNull() const noexcept { return impl == nullptr; }
    // Unchecked: null for an empty handle.
    KaPaxRef::RefCounted_t* operator->() const noexcept { return impl; }
    // Identity of the implementation; two empty handles are equal.
    bool operator==(const Object& other) const noexcept { return impl == other.impl; }
    bool operator!=(const Object& other) const noexcept { return impl != other.impl; }

    // Message 16 "Unexpected null pointer encountered in <member>.", traced on the
    // component's object, thrown as IllegalStateError_t.
    [[noreturn]] static void ThrowNullHandle(ExceptionTracer::E component, const char* member, const char* file,
                                             int line, const char* exceptionName = "KaPaxMsg::IllegalStateError_t");
    // Message 15 "Memory allocation error in <constructor>.", traced, thrown as RuntimeException_t.
    [[noreturn]] static void ThrowNoMemory(ExceptionTracer::E component, const char* constructor, const char* file,
                                           int line);

protected:
    // The implementation of a derived handle; throws message 16 naming `member`
    // (for example "MimeHeaderReader::Read()") when the handle is empty.
    template <class T>
    T* CheckedImpl(ExceptionTracer::E component, const char* member, const char* file, int line,
                   const char* exceptionName = "KaPaxMsg::IllegalStateError_t") const {
        if (!impl) ThrowNullHandle(component, member, file, line, exceptionName);
        return static_cast<T*>(impl);
    }

    // Creates the implementation of a constructing handle. An exhausted heap gives
    // no object and message 15 naming `constructor` (for example
    // "MimeHeaderReader::MimeHeaderReader"); an exception of T's constructor passes unchanged.
    template <class T, class... Args>
    void CreateImpl(ExceptionTracer::E component, const char* constructor, const char* file, int line, Args&&... args) {
        T* created = new (std::nothrow) T(std::forward<Args>(args)...);
        if (created != impl) Attach(created);
        if (!impl) ThrowNoMemory(component, constructor, file, line);
    }

    // Shares `implementation` (null empties the handle), as an assignment would.
    void Attach(KaPaxRef::RefCounted_t* implementation);

    KaPaxRef::RefCounted_t* impl;

private:
    static void AddRef(KaPaxRef::RefCounted_t* p) noexcept;
    static void Release(KaPaxRef::RefCounted_t*& p);
};

}  // namespace KaNuvCore
