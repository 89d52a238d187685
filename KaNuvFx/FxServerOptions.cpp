// FxServer::Options, the handle over its fields, and the exported constructor of FxHandler.
#include "KaNuvFx/FxServerOptions.h"
#include "KaNuvFx/FxHandler.h"

namespace KaNuvFx {

FxServer::Options::Options() : impl_(new OptionsImpl) {}

// Each copy gets its own OptionsImpl built from the other's fields, so two handles never hold the
// same one and the destructor's delete runs once per allocation.
FxServer::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

FxServer::Options& FxServer::Options::operator=(const Options& other) {
    // The existing impl_ is kept and its fields are overwritten; assigning an object to itself
    // changes nothing.
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

FxServer::Options::~Options() { delete impl_; }

// Each setter forwards to impl_ and returns this handle, so calls can be chained.
FxServer::Options& FxServer::Options::SetRequireAuthentication(bool on) {
    impl_->SetRequireAuthentication(on);
    return *this;
}

FxServer::Options& FxServer::Options::CreateInternalServer(bool on) {
    impl_->CreateInternalServer(on);
    return *this;
}

FxServer::Options& FxServer::Options::SetBasePath(const char* path) {
    impl_->SetBasePath(path);
    return *this;
}

FxServer::Options& FxServer::Options::SetMessengerOptions(KaNuvMsg::Messenger::Options options) {
    impl_->SetMessengerOptions(options);
    return *this;
}

FxHandler::FxHandler() = default;

FxHandler::~FxHandler() = default;

}  // namespace KaNuvFx
