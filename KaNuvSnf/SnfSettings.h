// Settings of "nuv.snf" that the store-and-forward files read each time they are opened.
#pragma once

namespace KaNuvSnf {

// SYNC_FILES_ON_FLUSH from "nuv.snf" of the product's resource group; false when not set.
bool SyncFilesOnFlush();

}  // namespace KaNuvSnf
