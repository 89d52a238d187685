// The three levels a file-transfer setting is looked up in: the application's configuration,
// "nuv.fx.ext" extended by the component ID and the application name, and "nuv.fx".
#pragma once
#include <string>
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvFx {

class FxConfigLevels {
public:
    // Opens the namespaces in the resource group of `given`'s HARG_ID, else the application's.
    explicit FxConfigLevels(const KaPaxConfig::Configuration_t& given);

    // The first value other than 0 of the three levels, 0 when none has one.
    int GetInt(const char* key) const;
    // The first value that is not empty, "" when none has one.
    std::string GetText(const char* key) const;

private:
    KaPaxConfig::Configuration_t given_;
    KaPaxConfig::Configuration_t extension_;
    KaPaxConfig::Configuration_t fx_;
};

}  // namespace KaNuvFx
