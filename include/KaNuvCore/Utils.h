// Operating-system helpers for the product's programs, the configured domain
// name and a loose comparison of host names.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaNuvCore {

class Utils {
public:
    // Where the system has no process descriptors, TerminateApp looks this often whether the process ended.
    static constexpr int TerminatePollMs = 10;

    // "<system text> (<code>)", or "N/A " when the system has no text for the code.
    static KaPaxStr::String_t GetLastErrorText(unsigned long code);
    // Raises the process's debugging capability (CAP_SYS_PTRACE); 0 when the
    // system call succeeds, -1 otherwise.
    static int SetDebugPrivilege();
    // Waits up to `timeout` ms (negative counts as 0) for the process to end, then
    // kills it. 0 when it ended, was killed or does not exist; -1 when it cannot be killed.
    static int TerminateApp(unsigned long processId, int timeout);
    // DOMAIN of "nuv.http" in the application's resource group; "" when not set.
    static KaPaxStr::String_t GetDomainName();
    // Equal names, or a short name and a qualified name whose first label it is.
    static bool IsSimilarHost(KaPaxStr::String_t host1, KaPaxStr::String_t host2);
};

}  // namespace KaNuvCore
