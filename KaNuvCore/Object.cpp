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
    KaPaxMsg::CreateWarn_t message = Messages::Warn(Messages::NullPointer);
    message << member;
    ExceptionTracer::TraceThrow(component, exceptionName, message, file, line);
    throw KaPaxMsg::IllegalStateError_t(message);
}

void Object::ThrowNoMemory(ExceptionTracer::E component, const char* constructor, const char* file, int line) {
    KaPaxMsg::CreateWarn_t message = Messages::Warn(Messages::MemoryAllocation);
    message << constructor;
    ExceptionTracer::TraceThrow(component, "RuntimeException_t", message, file, line);
    throw KaPaxMsg::RuntimeException_t(message);
}

}  // namespace KaNuvCore
