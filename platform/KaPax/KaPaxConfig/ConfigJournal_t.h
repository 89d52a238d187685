// The intent journal that makes a write of several namespace files all or nothing across a
// crash. Every new file is complete and synced under a temporary name before the journal
// names them; the journal is synced before the first rename, so whoever finds it (under the
// group lock, at the next open or write) can finish the renames. Callers hold the group lock.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace KaPaxConfig {

class ConfigJournal_t {
public:
    // The journal's name in a group directory.
    static constexpr const char* FileName = ".journal";
    // Most entries one journal holds (one per namespace of a batch); a journal that is longer or
    // otherwise not well-formed was not written by a store and is removed unread.
    static constexpr size_t MaxEntries = 10000;

    // One rename: a temporary file and the namespace whose file it replaces.
    using Entry_t = std::pair<std::string, std::string>;

    // The temporary name of a namespace file being written: "." + ns + ".cfg.XXXXXX".
    static std::string TempTemplate(const std::string& groupDir, const std::string& ns);

    // Writes and syncs the journal naming `entries`.
    static void Write(const std::string& groupDir, const std::vector<Entry_t>& entries);
    // Removes the journal after its renames are done.
    static void Remove(const std::string& groupDir);
    // Whether a journal lies in the group directory (no lock needed to ask).
    static bool Exists(const std::string& groupDir);
    // Finishes the renames of a journal left by a writer that died, then removes it.
    // Throws KaPaxIo::IOException_t when a rename fails.
    static void RollForward(const std::string& groupDir);
    // Removes temporary files that writers which died left in the group directory; only
    // writers holding the group lock make them, so with the lock held every one is stale.
    static void RemoveStaleTemps(const std::string& groupDir);
    // Syncs the directory, so that renames in it survive a crash.
    static void SyncDir(const std::string& groupDir);
};

}  // namespace KaPaxConfig
