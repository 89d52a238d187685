/*
 * Holds the authentication method behind a pointer, REMOTE by default. Copying duplicates the
 * pointed-to value, so each CBOptions owns its own method and changing one never affects another.
 */
#include "KaNuvCb/CBOptions.h"

namespace KaNuvCb {

CBOptions::CBOptions() : method_(std::make_unique<Authenticate>(REMOTE)) {}

CBOptions::CBOptions(const CBOptions& other) : method_(std::make_unique<Authenticate>(*other.method_)) {}

CBOptions& CBOptions::operator=(const CBOptions& other) {
    if (this != &other) *method_ = *other.method_;
    return *this;
}

CBOptions::~CBOptions() = default;

CBOptions& CBOptions::SetAuthenticationMethod(Authenticate method) {
    *method_ = method;
    return *this;
}

}  // namespace KaNuvCb
