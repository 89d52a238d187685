// Receiver of changes of configuration namespaces it is registered on (ConfigNamespace_t::Register).
#pragma once
#include "KaPaxConfig/ChangedConfiguration_t.h"

namespace KaPaxConfig {

class ConfigChangeHandler_i {
public:
    virtual ~ConfigChangeHandler_i();
    // Called on the thread that applied the change, or on the store's watcher thread for
    // changes made by other processes. Calls are serialised. A handler may open
    // configurations and register or unregister handlers from here.
    virtual void Update(const ChangedConfiguration_t& change) = 0;
};

}  // namespace KaPaxConfig
