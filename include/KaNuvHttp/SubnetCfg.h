// Gives a host the configuration item that a mapping value assigns to the host,
// its domain or its subnet, for example "itemA+(*.lab,10.1.*.*)-(test.lab),itemB".
// The application names the configuration key that holds the value and passes
// configuration changes on to Update.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/ChangedConfiguration_t.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvHttp {

class SubnetCfgImpl;

class SubnetCfg : public KaNuvCore::Object {
public:
    // A null handle.
    SubnetCfg() = default;
    // Reads the value of `name` from `configuration` (and DOMAIN from it, its
    // extension namespace or "nuv.http") and builds the tables.
    SubnetCfg(const char* name, const KaPaxConfig::Configuration_t& configuration);
    // Wraps an implementation the library made, adding one reference.
    explicit SubnetCfg(SubnetCfgImpl* implementation);
    ~SubnetCfg() override;

    // Unchecked: null for a null handle.
    SubnetCfgImpl* operator->() const noexcept;

    // Rebuilds the tables when the change touches the mapping key or DOMAIN.
    // A null handle throws KaPaxMsg::IllegalStateError_t (message 16).
    void Update(const KaPaxConfig::ChangedConfiguration_t& changed) const;
    // The item mapped to a host name or IP address, or the empty text. A null
    // handle throws KaPaxMsg::IllegalStateError_t; an address text with a bad
    // pattern throws KaPaxMsg::IllegalArgumentError_t.
    KaPaxArray::CharArray_t GetMappedItem(const KaPaxArray::CharArray_t& host) const;
};

}  // namespace KaNuvHttp
