/*
 * Wraps an output request's options behind a heap-allocated OptionsImpl that each Options owns.
 * Copying duplicates that implementation. Every setter forwards to it and returns *this, so calls
 * can be chained.
 */
#include "KaNuvSnf/SnfOutputRequest.h"

namespace KaNuvSnf {

SnfOutputRequest::Options::Options() : impl_(new OptionsImpl) {}

SnfOutputRequest::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

SnfOutputRequest::Options& SnfOutputRequest::Options::operator=(const Options& other) {
    // The self-assignment check keeps the implementation from being copied onto itself; the
    // existing OptionsImpl is reused, not reallocated.
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

SnfOutputRequest::Options::~Options() { delete impl_; }

SnfOutputRequest::Options& SnfOutputRequest::Options::SetTargetID(KaPaxStr::String_t const& targetId) {
    impl_->SetTargetID(targetId);
    return *this;
}

SnfOutputRequest::Options& SnfOutputRequest::Options::SendDirectly(bool sendDirectly) {
    impl_->SendDirectly(sendDirectly);
    return *this;
}

SnfOutputRequest::Options& SnfOutputRequest::Options::SetHttpMethod(KaNuvHttp::HttpMethod const& method) {
    impl_->SetHttpMethod(method);
    return *this;
}

}  // namespace KaNuvSnf
