// Identity of the running application: its name, component ID and resource group.
// All members are thread-safe; the setters are meant for start-up and tests.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaPaxRuntime {

class App_t {
public:
    // Defaults to the program's file name without directory (else /proc/self/comm).
    static KaPaxStr::String_t GetName();
    // Defaults to the application name (as long as none was set explicitly).
    static KaPaxStr::String_t GetComponentId();
    // "" stands for the default resource group.
    static KaPaxStr::String_t GetKAResourceGroup();

    // A null pointer makes the value null (GetName/GetComponentId) or the default group.
    static void SetName(const char* name);
    static void SetComponentId(const char* componentId);
    static void SetKAResourceGroup(const char* resourceGroup);
};

}  // namespace KaPaxRuntime
