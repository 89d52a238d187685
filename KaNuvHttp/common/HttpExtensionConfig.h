// The extension level of "nuv.http" (or of another settings namespace): "nuv.http.ext" followed
// by "." and the component ID and "." and the application name (each only when set).
#pragma once
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class HttpExtensionConfig {
public:
    // The extension namespace `prefix` of `group`; a null configuration (which reads as
    // empty) when neither the component ID nor the application name is set, or
    // when they cannot name a namespace.
    static KaPaxConfig::Configuration_t Open(const KaPaxStr::String_t& group, const char* prefix = "nuv.http.ext");
};

}  // namespace KaNuvHttp
