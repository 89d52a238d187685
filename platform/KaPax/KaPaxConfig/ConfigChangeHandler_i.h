// Receiver of changes of configuration namespaces it is registered on (ConfigNamespace_t::Register).
#pragma once
#include "KaPaxConfig/ChangedConfiguration_t.h"

namespace KaPaxConfig {

class ConfigChangeHandler_i {
public:
    virtual ~ConfigChangeHandler_i();
    // Called on the thread that applied the change, or on the store's watcher thread for
    // changes made by other processes, without any lock of the store held. Calls to one handler
    // never overlap and bring each change once, in the order the changes were made, whatever
    // namespaces it is registered on. A handler may open configurations, apply changes (they
    // reach it after this call returns), wait for threads that do, and register or unregister
    // handlers from here.
    virtual void Update(const ChangedConfiguration_t& change) = 0;
};

}  // namespace KaPaxConfig
