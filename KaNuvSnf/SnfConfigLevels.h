// The three levels at which a store-and-forward setting is looked up, in order: the configuration
// the application passed, the extension namespace "nuv.snf.ext.<component>.<application>", and
// "nuv.snf", all in the resource group that the passed configuration's HARG_ID names (else the
// application's).
#pragma once
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

struct SnfConfigLevels {
    static SnfConfigLevels Open(const KaPaxConfig::Configuration_t& passed);

    // The first non-empty value; "" when no level has one.
    KaPaxStr::String_t Value(const char* key) const;
    // The first non-zero number (a value that is not a number counts as 0); 0 when none.
    int Int(const char* key) const;

    KaPaxConfig::Configuration_t passed;
    KaPaxConfig::Configuration_t extension;
    KaPaxConfig::Configuration_t base;
};

}  // namespace KaNuvSnf
