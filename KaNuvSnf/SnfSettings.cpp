/*
 * Reads the flag SYNC_FILES_ON_FLUSH from "nuv.snf" in the running application's resource group.
 */
#include "KaNuvSnf/SnfSettings.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvSnf {

bool SyncFilesOnFlush() {
    const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    // Nothing is cached here; each call opens the namespace again.
    return KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.snf"), group).Open().GetBool("SYNC_FILES_ON_FLUSH");
}

}  // namespace KaNuvSnf
