// The library's catalog messages: number and English default text of each,
// written once here, and builders that make a catalog message from an entry.
// Keep the entries ordered by number; numbers are unique within the library.
#pragma once
#include "KaNuvCore/Catalog.h"
#include "KaPaxMsg/CreateMessage_t.h"

namespace KaNuvCore {

class Messages {
public:
    struct Entry {
        int number;
        const char* text;
    };

    // Console prefixes.
    static constexpr Entry InfoPrefix{1, "INFO:"};
    static constexpr Entry NotePrefix{2, "NOTE:"};
    static constexpr Entry WarningPrefix{3, "WARNING:"};
    static constexpr Entry ErrorPrefix{4, "ERROR:"};
    static constexpr Entry UsagePrefix{5, "Usage:"};

    // Configuration migration.
    static constexpr Entry MigrateParameter{6, "Migrating parameter to namespace %1 : %2=%3\n"};
    static constexpr Entry MigrateLocalInfoOnly{7, "Migrating parameter to namespace %1 : LOCAL_INFO_ONLY=%2\n"};
    static constexpr Entry MigrateNoDbAccess{
        8, "Migration requires read and write access to the configuration database. Make sure the user executing "
           "this program has the correct permission to write to the QX Kavelin data directory:\n %1\n\n"};
    static constexpr Entry MigrateAppliedCb{9, "Migration applied for namespaces: nuv.cb and nuv.cb.ports.\n\n"};
    static constexpr Entry MigrateApplied{10, "Migration applied for namespaces: %1, %2, and %3.\n\n"};
    static constexpr Entry MigrateFileOpened{11, "The configuration file %1 has been opened for migration.\n"};
    static constexpr Entry MigrateIncluding{12, "Including file %1 for migration.\n"};
    static constexpr Entry MigrateIncludeMissing{
        13, "Migration cannot open the INCLUDE file %1. This file will be ignored.\n"};
    static constexpr Entry MigrateIncludeIOError{
        14, "The following IO error was encountered while migrating the file %1. The remaining portion of this "
            "file will be ignored:\n%2\n"};
    // Handles.
    static constexpr Entry MemoryAllocation{15, "Memory allocation error in %1."};
    static constexpr Entry NullPointer{16, "Unexpected null pointer encountered in %1."};

    // Append the parameters with operator<<.
    static KaPaxMsg::CreateMessage_t Message(const Entry& e) {
        return KaPaxMsg::CreateMessage_t(Catalog::GetCatalog(), e.number, e.text);
    }
    static KaPaxMsg::CreateInfo_t Info(const Entry& e) {
        return KaPaxMsg::CreateInfo_t(Catalog::GetCatalog(), e.number, e.text);
    }
    static KaPaxMsg::CreateWarn_t Warn(const Entry& e) {
        return KaPaxMsg::CreateWarn_t(Catalog::GetCatalog(), e.number, e.text);
    }
    static KaPaxMsg::CreateError_t Error(const Entry& e) {
        return KaPaxMsg::CreateError_t(Catalog::GetCatalog(), e.number, e.text);
    }
};

} // namespace KaNuvCore
