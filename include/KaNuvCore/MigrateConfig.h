// Migration of the product's old flat configuration files into the configuration store.
#pragma once
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvCore {

// Result codes of MigrateConfig.
enum MigrateResult : int {
    MigrateDone = 0,         // settings read and written to the store
    MigrateFileMissing = 1,  // the file to migrate does not exist
    MigrateFailed = 2,       // empty component (section other than "DEFAULT"), or reading failed
    MigrateAlreadyDone = 3,  // NUV_MIGRATE_DONE is set in the target namespace
    MigrateStoreError = 4,   // configuration database not accessible, or writing it failed
};

// Migrates section `section` of `file` (empty or null: the default settings file;
// "nodeinfo": the node's nodeinfo file) for `component`. `verbose` prints progress on the console.
int MigrateConfig(const char* section, const char* component, const char* file, bool verbose);
int MigrateConfig(const char* section, const char* component, bool verbose);

// Reads section `section` of `file` into `configuration` without touching the store;
// every exception is passed on (a missing file: KaPaxIo::FileNotFoundException_t).
void LoadConfig(const char* section, const char* file, KaPaxConfig::Configuration_t configuration, bool verbose);

}  // namespace KaNuvCore
