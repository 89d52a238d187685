// A configuration text: a String_t that also converts to a CharArray_t, because
// callers keep configuration values in either form.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxConfig {

class ConfigValue_t : public KaPaxStr::String_t {
public:
    ConfigValue_t() = default;
    ConfigValue_t(KaPaxStr::String_t text) : KaPaxStr::String_t(std::move(text)) {}

    operator KaPaxArray::CharArray_t() const { return ToCharArray(); }
};

}  // namespace KaPaxConfig
