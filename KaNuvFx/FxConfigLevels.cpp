/*
 * Opens the two file-transfer namespaces beside the given configuration and answers each lookup
 * from the first level that has a value: the given configuration, then the extension namespace,
 * then "nuv.fx".
 */
#include "KaNuvFx/FxConfigLevels.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvFx {

FxConfigLevels::FxConfigLevels(const KaPaxConfig::Configuration_t& given) : given_(given) {
    KaPaxStr::String_t group = given.GetAttrValue("HARG_ID");
    // A HARG_ID that is unset or empty falls back to the application's resource group.
    if (group.IsNull() || group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    extension_ = KaNuvHttp::HttpExtensionConfig::Open("nuv.fx.ext", group);
    fx_ = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.fx"), group).Open();
}

int FxConfigLevels::GetInt(const char* key) const {
    for (const KaPaxConfig::Configuration_t* level : {&given_, &extension_, &fx_}) {
        // A value of 0 counts as unset, so a level can never override a later one with 0.
        if (const int value = level->GetInt(key)) return value;
    }
    return 0;
}

std::string FxConfigLevels::GetText(const char* key) const {
    for (const KaPaxConfig::Configuration_t* level : {&given_, &extension_, &fx_}) {
        const KaPaxStr::String_t value = level->GetAttrValue(key);
        if (!value.IsNull() && !value.IsEmpty()) return value.Std();
    }
    return std::string();
}

}  // namespace KaNuvFx
