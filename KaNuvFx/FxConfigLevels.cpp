#include "KaNuvFx/FxConfigLevels.h"
#include <string>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvFx {

namespace {

bool Extend(std::string& name, const KaPaxStr::String_t& part) {
    if (part.IsNull() || part.IsEmpty()) return false;
    name += '.';
    name += part.Std();
    return true;
}

KaPaxConfig::Configuration_t OpenQuietly(const std::string& name, const KaPaxStr::String_t& group) {
    try {
        return KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t(name), group).Open();
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        // An application name that cannot name a namespace has no extension level.
        return KaPaxConfig::Configuration_t(nullptr);
    }
}

}  // namespace

FxConfigLevels::FxConfigLevels(const KaPaxConfig::Configuration_t& given) : given_(given) {
    KaPaxStr::String_t group = given.GetAttrValue("HARG_ID");
    if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    std::string extension = "nuv.fx.ext";
    bool extended = Extend(extension, KaPaxRuntime::App_t::GetComponentId());
    extended = Extend(extension, KaPaxRuntime::App_t::GetName()) || extended;
    extension_ = extended ? OpenQuietly(extension, group) : KaPaxConfig::Configuration_t(nullptr);
    fx_ = OpenQuietly("nuv.fx", group);
}

int FxConfigLevels::GetInt(const char* key) const {
    for (const KaPaxConfig::Configuration_t* level : {&given_, &extension_, &fx_}) {
        if (const int value = level->GetInt(key)) return value;
    }
    return 0;
}

}  // namespace KaNuvFx
