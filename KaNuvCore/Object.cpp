#include "KaNuvCore/Object.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/ObjectImpl.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvCore {

ObjectImpl::ObjectImpl() = default;

ObjectImpl::~ObjectImpl() = default;

Object::Object(const Object& other) noexcept : impl(other.impl) { AddRef(impl); }

Object::Object(KaPaxRef::RefCounted_t* implementation) noexcept : impl(implementation) { AddRef(impl); }

Object::~Object() {
    Release(impl);
    impl = nullptr;
}

Object& Object::operator=(const Object& other) {
    if (this != &other) Attach(other.impl);
    return *this;
}

void Object::Attach(KaPaxRef::RefCounted_t* implementation) {
    // Add before release: both may already share the implementation.
    AddRef(implementation);
    Release(impl);
    impl = implementation;
}

void Object::AddRef(KaPaxRef::RefCounted_t* p) noexcept {
    if (p) ++p->refCount;
}

void Object::Release(KaPaxRef::RefCounted_t*& p) {
    if (p && --p->refCount == 0) {
        p->DestroyThis();
        p = nullptr;
    }
}

void Object::ThrowNullHandle(ExceptionTracer::E component, const char* member, const char* file, int line,
                             const char* exceptionName) {
    // The traced spelling of the class is the caller's, so NUV_THROW cannot write it.
    Messages::Throw<KaPaxMsg::IllegalStateError_t>(component, exceptionName,
                                                   Messages::Warn(Messages::NullPointer) << member, file, line);
}

void Object::ThrowNoMemory(ExceptionTracer::E component, const char* constructor, const char* file, int line) {
    // Traced without the namespace, as handle sites have always spelled it.
    Messages::Throw<KaPaxMsg::RuntimeException_t>(
        component, "RuntimeException_t", Messages::Warn(Messages::MemoryAllocation) << constructor, file, line);
}

}  // namespace KaNuvCore
