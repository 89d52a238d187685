/*
 * Handle that builds a SubnetCfgImpl from a key name and a configuration, owns it through its
 * Object base, and forwards Update and GetMappedItem to it through NUV_IMPL.
 */
#include "KaNuvHttp/SubnetCfg.h"
#include <memory>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvHttp/SubnetCfgImpl.h"

namespace KaNuvHttp {

SubnetCfg::SubnetCfg(const char* name, const KaPaxConfig::Configuration_t& configuration) {
    // An exhausted heap reaches the caller as the allocator's own exception.
    auto created = std::make_unique<SubnetCfgImpl>(name, configuration);
    // The unique_ptr owns the new object until release hands it to Attach.
    Attach(created.release());
}

SubnetCfg::SubnetCfg(SubnetCfgImpl* implementation) : Object(implementation) {}

SubnetCfg::~SubnetCfg() = default;

SubnetCfgImpl* SubnetCfg::operator->() const noexcept { return static_cast<SubnetCfgImpl*>(impl); }

void SubnetCfg::Update(const KaPaxConfig::ChangedConfiguration_t& changed) const {
    NUV_IMPL(SubnetCfgImpl, Address, "SubnetCfg::Update()")->Update(changed);
}

KaPaxArray::CharArray_t SubnetCfg::GetMappedItem(const KaPaxArray::CharArray_t& host) const {
    return NUV_IMPL(SubnetCfgImpl, Address, "SubnetCfg::GetMappedItem()")->GetMappedItem(host);
}

}  // namespace KaNuvHttp
